#ifndef TELEMETRY_AGENT_MANAGER_RPC_SERVER_H_
#define TELEMETRY_AGENT_MANAGER_RPC_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/netrpc/server.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/common/context.h"
#include "telemetry/common/timing.h"

namespace agent {

class HandlerMethods;

struct RpcServerOptions {
  std::string address;                  // "": every local address
  uint16_t port = telemetry::kRpcPort;  // 0: any free port (tests)
  // When a reply that hands data over counts as delivered, and when a
  // connection whose output stalls is closed (netrpc::ServerOptions).
  std::chrono::milliseconds delivery_confirm_wait = telemetry::kDeliveryConfirmWait;
  std::chrono::milliseconds output_progress_limit = telemetry::kOutputProgressLimit;
};

// The settings of the endpoint's server: `options`, the agent's fixed
// limits, the pool, the clock and the log of `ctx` (which must outlive the
// server).
netrpc::ServerOptions EndpointServerOptions(const telemetry::Context& ctx,
                                            const RpcServerOptions& options);

// The RPC endpoint: `Handler` with `methods` as its bodies, on TCP :65302
// (options.port), its calls run on ctx.pool. In two steps, so that a test
// sees it listening and can stop it; the agent serves until the process
// ends (ServeRpcEndpoint). The borrowed objects must outlive it.
class RpcEndpoint {
 public:
  RpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods,
              const RpcServerOptions& options = RpcServerOptions());
  // Waits for calls still running. REQUIRES: Serve() has returned or was
  // never called.
  ~RpcEndpoint();
  RpcEndpoint(const RpcEndpoint&) = delete;
  RpcEndpoint& operator=(const RpcEndpoint&) = delete;

  // Registers `Handler` and listens; returns the port, or 0. Logs "Unable
  // to register handle to rpc server, err : <error>" and returns 0 when the
  // service cannot be registered. When the port cannot be opened it logs
  // "not abole to open port : 65302" and tries again after
  // telemetry::kRpcListenRetryWait (ctx.env->SleepFor), for as long as it
  // takes (or until Stop()), so that a port still held by a previous agent
  // does not leave the agent without its endpoint. Logs "Starting RPC server
  // in port no 65302" once listening.
  uint16_t Listen();
  // Serves until Stop(). REQUIRES: Listen() returned a port.
  void Serve();
  // From any thread, also before Listen(): Listen() gives up (at its next
  // attempt), Serve() returns.
  void Stop();

 private:
  const telemetry::Context& ctx_;
  const RpcServerOptions options_;
  Handler handler_;
  const std::unique_ptr<netrpc::Server> server_;
  std::atomic<bool> stopped_{false};
};

// setUpRPCServer's work: the endpoint, listening and serving for as long as
// the process lives. Blocks; start-up runs it on a thread of its own (the
// event loop's).
void ServeRpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods);

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_RPC_SERVER_H_
