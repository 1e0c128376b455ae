/*
 * Runs the agent's RPC service and its metrics page on one TCP port. Construction turns the
 * options into a server, Listen() registers the service and the page and retries until the port
 * opens, and Serve() then blocks. Stop() ends either of them from another thread. The server's
 * callbacks keep pointers into the context, which therefore has to outlive it.
 */
#include "telemetry/agent/manager/rpc_server.h"

#include <memory>

#include "platform/base/str_util.h"
#include "platform/metrics/exposition.h"
#include "platform/netrpc/server.h"
#include "telemetry/agent/manager/metrics_page.h"

namespace agent {

netrpc::ServerOptions EndpointServerOptions(const telemetry::Context& ctx,
                                            const RpcServerOptions& options) {
  netrpc::ServerOptions server_options;
  server_options.address = options.address;
  server_options.port = options.port;
  server_options.pool = ctx.pool;
  server_options.delivery_confirm_wait = options.delivery_confirm_wait;
  server_options.output_progress_limit = options.output_progress_limit;
  server_options.head_time_limit = telemetry::kRequestHeadLimit;
  server_options.unfinished_call_limit = telemetry::kUnfinishedCallLimit;
  // The clock keeps the env pointer as it is now, while the log callback goes through ctx at each
  // line.
  env::Env* env = ctx.env;
  server_options.clock = [env] { return env->Now(); };
  // Connections refused or closed to keep every peer served are reported in
  // the log.
  const telemetry::Context* log_ctx = &ctx;
  server_options.log = [log_ctx](std::string_view line) { log_ctx->Log(line); };
  return server_options;
}

RpcEndpoint::RpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods,
                         const RpcServerOptions& options)
    : ctx_(ctx),
      options_(options),
      handler_(ctx, methods),
      server_(std::make_unique<netrpc::Server>(EndpointServerOptions(ctx, options))) {}

// Members end in reverse order of declaration: server_ goes before handler_, which the registered
// service borrows. Swapping the two in the class would leave running calls with a destroyed
// handler.
RpcEndpoint::~RpcEndpoint() = default;

uint16_t RpcEndpoint::Listen() {
  if (base::Status s = server_->Register(handler_.Service()); !s.ok()) {
    ctx_.Log(base::StrCat("Unable to register handle to rpc server, err : ", s.message()));
    return 0;
  }
  const telemetry::Context* ctx = &ctx_;
  const netrpc::Server* served = server_.get();
  server_->AddPage(kMetricsPath, netrpc::Page{std::string(metrics::kContentType), [ctx, served] {
                                                return RenderMetricsPage(*ctx, *served);
                                              }});
  // The port may stay taken for long: the reason goes to the log at the
  // first failure, when it changes, and then every kRpcListenReminderEvery
  // failures, not every few seconds.
  std::string last_reason;
  for (int failures = 0;; ++failures) {
    if (stopped_) return 0;
    base::Status s = server_->Listen();
    if (s.ok()) {
      if (failures > 0) {
        ctx_.Log(
            base::StrCat("Port ", options_.port, " opened after ", failures, " failed attempts"));
      }
      break;
    }
    const bool changed = s.message() != last_reason;
    // With a reminder every 120 failures, an unchanging reason is logged at failures 0, 120 and
    // 240; the second reads "121 attempts so far", as the count starts at 0. A changed reason is
    // logged at once but does not restart the count.
    if (failures == 0 || changed || failures % telemetry::kRpcListenReminderEvery == 0) {
      ctx_.Log(base::StrCat("not abole to open port : ", options_.port));
      ctx_.Log(base::StrCat(
          "Cannot listen on TCP port ", options_.port, ": ", s.message(),
          failures == 0 || changed ? "" : base::StrCat(" (", failures + 1, " attempts so far)"),
          "; trying again every ", telemetry::kRpcListenRetryWait.count(),
          " seconds, the RPC interface is closed until then"));
      last_reason = s.message();
    }
    // Checked again so that a Stop() during the attempt does not cost another full wait; one that
    // comes during the sleep is noticed only after it.
    if (stopped_) return 0;
    ctx_.env->SleepFor(telemetry::kRpcListenRetryWait);
  }
  // Asks the server, not options_, because port 0 there means any free port.
  ctx_.Log(base::StrCat("Starting RPC server in port no ", server_->port()));
  return server_->port();
}

void RpcEndpoint::Serve() { server_->Serve(); }

void RpcEndpoint::Stop() {
  // The flag ends Listen()'s retry loop and Shutdown() ends Serve(); the caller may not know which
  // is running.
  stopped_ = true;
  server_->Shutdown();
}

void ServeRpcEndpoint(const telemetry::Context& ctx, HandlerMethods& methods) {
  RpcEndpoint endpoint(ctx, methods);
  // Nothing else can reach this local endpoint to stop it, so 0 here means that registration
  // failed, and the function returns without serving.
  if (endpoint.Listen() != 0) endpoint.Serve();
  // The endpoint's end waits for calls still running.
}

}  // namespace agent
