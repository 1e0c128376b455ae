#include "telemetry/agent/manager/rpc_server.h"

#include <memory>

#include "platform/base/str_util.h"
#include "platform/netrpc/server.h"
#include "telemetry/agent/manager/handler.h"

namespace agent {

void RpcServerControl::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    // Shutdown() only posts to the server's loop; holding the lock keeps the
    // server from being destroyed meanwhile (Ended() takes it first).
    if (server_ != nullptr) server_->Shutdown();
  }
  cv_.notify_all();
}

uint16_t RpcServerControl::WaitUntilListening() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return port_ != 0 || ended_ || stopped_; });
  return stopped_ ? 0 : port_;
}

bool RpcServerControl::Attach(netrpc::Server* server) {
  std::lock_guard l(mu_);
  if (stopped_) return false;
  server_ = server;
  return true;
}

void RpcServerControl::Listening(uint16_t port) {
  {
    std::lock_guard l(mu_);
    port_ = port;
  }
  cv_.notify_all();
}

void RpcServerControl::Ended() {
  {
    std::lock_guard l(mu_);
    server_ = nullptr;
    ended_ = true;
  }
  cv_.notify_all();
}

bool RpcServerControl::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

void ServeRpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods,
                      const RpcServerOptions& options) {
  RpcServerControl own_control;
  RpcServerControl& control = options.control != nullptr ? *options.control : own_control;

  Handler handler(ctx, methods);
  netrpc::ServerOptions server_options;
  server_options.address = options.address;
  server_options.port = options.port;
  server_options.max_call_threads = options.max_call_threads;
  env::Env* env = ctx.env;
  server_options.clock = [env] { return env->Now(); };
  // Connections refused beyond the connection limit are reported in the log.
  const telemetry::Context* log_ctx = &ctx;
  server_options.log = [log_ctx](std::string_view line) { log_ctx->Log(line); };
  auto server = std::make_unique<netrpc::Server>(std::move(server_options));

  if (base::Status s = server->Register(handler.Service()); !s.ok()) {
    ctx.Log(base::StrCat("Unable to register handle to rpc server, err : ", s.message()));
    control.Ended();
    return;
  }
  if (!control.Attach(server.get())) {
    control.Ended();
    return;
  }
  for (;;) {
    base::Status s = server->Listen();
    if (s.ok()) break;
    ctx.Log(base::StrCat("not abole to open port : ", options.port));
    if (control.stopped()) {
      control.Ended();
      return;
    }
    env->SleepFor(telemetry::kRpcListenRetryWait);
    if (control.stopped()) {
      control.Ended();
      return;
    }
  }
  ctx.Log(base::StrCat("Starting RPC server in port no ", server->port()));
  control.Listening(server->port());
  server->Serve();
  control.Ended();
  // The server's destructor waits for calls still running.
}

}  // namespace agent
