#ifndef TELEMETRY_AGENT_MANAGER_HANDLER_H_
#define TELEMETRY_AGENT_MANAGER_HANDLER_H_

#include <memory>

#include "platform/base/status.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/service.h"
#include "telemetry/agent/contract/handler_methods.h"
#include "telemetry/agent/contract/method_outcome.h"
#include "telemetry/agent/records/records.h"
#include "telemetry/common/context.h"

namespace agent {

// The per-call log re-open: opens the file at the log's path for appending
// (created with mode 0666 less the umask) and makes it the log's
// destination. On failure "Failed to open log file. <error>\n" goes to
// standard error and the log has no destination, so lines are dropped until
// a later re-open succeeds.
void ReopenLog(const telemetry::Context& ctx);

// The RPC service record `Handler`: each method re-opens the log, then runs
// its body and returns its outcome. A body that throws is answered with
// InternalErrorOutcome(). Holds no state of its own; thread-safe as
// `methods` is.
class Handler {
 public:
  // Borrows `ctx` and `methods`, which must outlive the handler and every
  // server its Service() is registered with.
  Handler(const telemetry::Context& ctx, HandlerMethods& methods) : ctx_(ctx), methods_(methods) {}

  MethodOutcome GetTelemetryHandler(const GetHealthReq& req);
  MethodOutcome TelemetryOptInHandler(const OptInReq& req);
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req);

  // The service "Handler" with the methods `GetTelemetryHandler`,
  // `TelemetryOptInHandler` and `UpdateAgentConfig` (its calls one at a
  // time, in the order they arrived), for netrpc::Server::Register. The
  // service borrows this handler.
  netrpc::Service Service();

 private:
  const telemetry::Context& ctx_;
  HandlerMethods& methods_;
};

// Puts a method's outcome into the call: fills the reply record, streams
// the document, ties the delivery actions to the reply; returns the call's
// error.
base::Status Deliver(MethodOutcome outcome, netrpc::Call* call);

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_HANDLER_H_
