#include "telemetry/agent/manager/rpc_server.h"

#include <memory>

#include "platform/base/str_util.h"
#include "platform/metrics/exposition.h"
#include "platform/netrpc/server.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/manager/metrics_page.h"

namespace agent {

void RpcServerControl::Stop() {
  {
    base::MutexLock l(&mu_);
    stopped_ = true;
    // Shutdown() only posts to the server's loop; holding the lock keeps the
    // server from being destroyed meanwhile (Ended() takes it first).
    if (server_ != nullptr) server_->Shutdown();
  }
  cv_.NotifyAll();
}

uint16_t RpcServerControl::WaitUntilListening() {
  base::MutexLock l(&mu_);
  while (port_ == 0 && !ended_ && !stopped_) cv_.Wait(l);
  return stopped_ ? 0 : port_;
}

bool RpcServerControl::Attach(netrpc::Server* server) {
  base::MutexLock l(&mu_);
  if (stopped_) return false;
  server_ = server;
  return true;
}

void RpcServerControl::Listening(uint16_t port) {
  {
    base::MutexLock l(&mu_);
    port_ = port;
  }
  cv_.NotifyAll();
}

void RpcServerControl::Ended() {
  {
    base::MutexLock l(&mu_);
    server_ = nullptr;
    ended_ = true;
  }
  cv_.NotifyAll();
}

bool RpcServerControl::stopped() const {
  base::MutexLock l(&mu_);
  return stopped_;
}

netrpc::ServerOptions EndpointServerOptions(const telemetry::Context& ctx,
                                            const RpcServerOptions& options) {
  netrpc::ServerOptions server_options;
  server_options.address = options.address;
  server_options.port = options.port;
  server_options.max_call_threads = options.max_call_threads;
  server_options.delivery_confirm_wait = options.delivery_confirm_wait;
  server_options.output_progress_limit = options.output_progress_limit;
  server_options.head_time_limit = telemetry::kRequestHeadLimit;
  server_options.unfinished_call_limit = telemetry::kUnfinishedCallLimit;
  env::Env* env = ctx.env;
  server_options.clock = [env] { return env->Now(); };
  // Connections refused or closed to keep every peer served are reported in
  // the log.
  const telemetry::Context* log_ctx = &ctx;
  server_options.log = [log_ctx](std::string_view line) { log_ctx->Log(line); };
  return server_options;
}

void ServeRpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods,
                      const RpcServerOptions& options) {
  RpcServerControl own_control;
  RpcServerControl& control = options.control != nullptr ? *options.control : own_control;

  Handler handler(ctx, methods);
  auto server = std::make_unique<netrpc::Server>(EndpointServerOptions(ctx, options));
  env::Env* env = ctx.env;
  const telemetry::Context* log_ctx = &ctx;

  if (base::Status s = server->Register(handler.Service()); !s.ok()) {
    ctx.Log(base::StrCat("Unable to register handle to rpc server, err : ", s.message()));
    control.Ended();
    return;
  }
  const netrpc::Server* served = server.get();
  server->AddPage(kMetricsPath, netrpc::Page{std::string(metrics::kContentType), [log_ctx, served] {
                                               return RenderMetricsPage(*log_ctx, *served);
                                             }});
  if (!control.Attach(server.get())) {
    control.Ended();
    return;
  }
  // The port may stay taken for long: the reason goes to the log at the
  // first failure, when it changes, and then every kRpcListenReminderEvery
  // failures, not every few seconds.
  std::string last_reason;
  for (int failures = 0;; ++failures) {
    base::Status s = server->Listen();
    if (s.ok()) {
      if (failures > 0) {
        ctx.Log(
            base::StrCat("Port ", options.port, " opened after ", failures, " failed attempts"));
      }
      break;
    }
    const bool changed = s.message() != last_reason;
    if (failures == 0 || changed || failures % telemetry::kRpcListenReminderEvery == 0) {
      ctx.Log(base::StrCat("not abole to open port : ", options.port));
      ctx.Log(base::StrCat(
          "Cannot listen on TCP port ", options.port, ": ", s.message(),
          failures == 0 || changed ? "" : base::StrCat(" (", failures + 1, " attempts so far)"),
          "; trying again every ", telemetry::kRpcListenRetryWait.count(),
          " seconds, the RPC interface is closed until then"));
      last_reason = s.message();
    }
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
