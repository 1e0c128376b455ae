#ifndef TELEMETRY_AGENT_MANAGER_RPC_SERVER_H_
#define TELEMETRY_AGENT_MANAGER_RPC_SERVER_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/mutex.h"
#include "platform/netrpc/server.h"
#include "telemetry/common/context.h"
#include "telemetry/common/timing.h"

namespace agent {

class HandlerMethods;

// Lets a test see the endpoint listening and stop it. Thread-safe.
class RpcServerControl {
 public:
  // Ends serving (and any retrying) of the ServeRpcEndpoint using this
  // control; it returns soon after. Also effective before it starts.
  void Stop();
  // Blocks until the endpoint listens and returns its port, or returns 0
  // once it has ended without listening (or was stopped).
  uint16_t WaitUntilListening();

  // For ServeRpcEndpoint.
  // False when already stopped; else `server` is the one Stop() shuts down.
  bool Attach(netrpc::Server* server);
  void Listening(uint16_t port);
  void Ended();
  bool stopped() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  netrpc::Server* server_ GUARDED_BY(mu_) = nullptr;
  uint16_t port_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
};

struct RpcServerOptions {
  std::string address;                  // "": every local address
  uint16_t port = telemetry::kRpcPort;  // 0: any free port (tests)
  RpcServerControl* control = nullptr;  // optional
  int max_call_threads = 16;            // calls beyond it wait
  // When a reply that hands data over counts as delivered, and when a
  // connection whose output stalls is closed (netrpc::ServerOptions).
  std::chrono::milliseconds delivery_confirm_wait = telemetry::kDeliveryConfirmWait;
  std::chrono::milliseconds output_progress_limit = telemetry::kOutputProgressLimit;
};

// The settings of the endpoint's server: `options`, the agent's fixed
// limits, the clock and the log of `ctx` (which must outlive the server).
netrpc::ServerOptions EndpointServerOptions(const telemetry::Context& ctx,
                                            const RpcServerOptions& options);

// The RPC endpoint: registers `Handler` with `methods` as its bodies,
// listens on TCP :65302 (options.port) and serves until stopped through
// options.control, which the agent never does: it serves until the process
// ends. Blocks; start-up runs it on a thread of its own (setUpRPCServer in
// main.cc). Logs "Unable to register handle to rpc server, err : <error>"
// and returns when the service cannot be registered. When the port cannot
// be opened it logs "not abole to open port : 65302" and tries again after
// telemetry::kRpcListenRetryWait (ctx.env->SleepFor), for as long as it
// takes, so that a port still held by a previous agent does not leave the
// agent without its endpoint. Logs "Starting RPC server in port no 65302"
// once listening. The borrowed objects must outlive the call.
void ServeRpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods,
                      const RpcServerOptions& options = RpcServerOptions());

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_RPC_SERVER_H_
