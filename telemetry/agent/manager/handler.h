#ifndef TELEMETRY_AGENT_MANAGER_HANDLER_H_
#define TELEMETRY_AGENT_MANAGER_HANDLER_H_

#include <functional>
#include <memory>

#include "platform/base/status.h"
#include "platform/netrpc/service.h"
#include "telemetry/agent/records/records.h"
#include "telemetry/common/context.h"

namespace agent {

struct MethodOutcome;

// Delivers a method's outcome that comes later (MethodOutcome::later):
// called once, from any thread.
using Completion = std::function<void(MethodOutcome outcome)>;

// What a method body hands back to the RPC layer.
struct MethodOutcome {
  // Not OK with a non-empty text: the call fails, the peer receives only
  // this text and `reply` is not sent (nor is `after_send` run).
  base::Status call_error;
  RPCResp reply;
  // When set, the reply's JsonBytes are these bytes, produced as the
  // connection sends them, and reply.JsonBytes is unused.
  std::shared_ptr<gob::ByteSource> json_stream;
  // Runs once, on a call thread, after the reply has reached the peer (see
  // netrpc::Call::AfterSend); never when the reply is not delivered
  // (connection gone or reset, output stalled, call failed, server
  // stopped).
  std::function<void()> after_send;
  // Runs instead of `after_send` when the reply is not delivered. May be
  // empty; either function object is destroyed without running in the
  // other case.
  std::function<void()> not_delivered;
  // Set when the outcome comes later (the call waits on something that
  // must not hold a call thread): the RPC layer then ignores the fields
  // above and calls this at once with the Completion that delivers the
  // outcome; the peer's reply waits for it. A Completion that is dropped
  // uncalled fails the call.
  std::function<void(Completion complete)> later;
};

// The bodies of `Handler`'s methods, called after the per-call log re-open
// with the decoded argument. Calls overlap (with each other and with
// start-up), so implementations must be safe to call from several threads.
class HandlerMethods {
 public:
  virtual ~HandlerMethods() = default;
  virtual MethodOutcome GetTelemetryHandler(const GetHealthReq& req) = 0;
  virtual MethodOutcome TelemetryOptInHandler(const OptInReq& req) = 0;
  virtual MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) = 0;
};

// The per-call log re-open: unless the log's destination is still the file
// at the log's path, opens that file for appending (created with mode 0666
// less the umask) and makes it the log's destination. On failure "Failed to
// open log file. <error>\n" goes to standard error and the log has no
// destination until a later re-open succeeds.
void ReopenLog(const telemetry::Context& ctx);

// The RPC service record `Handler`: each method re-opens the log, then runs
// its body. Holds no state of its own; thread-safe as `methods` is.
class Handler {
 public:
  // Borrows `ctx` and `methods`, which must outlive the handler and every
  // server its Service() is registered with.
  Handler(const telemetry::Context& ctx, HandlerMethods& methods) : ctx_(ctx), methods_(methods) {}

  MethodOutcome GetTelemetryHandler(const GetHealthReq& req);
  MethodOutcome TelemetryOptInHandler(const OptInReq& req);
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req);

  // The service "Handler" with the methods `GetTelemetryHandler`,
  // `TelemetryOptInHandler` and `UpdateAgentConfig`, for
  // netrpc::Server::Register. The service borrows this handler.
  netrpc::Service Service();

 private:
  const telemetry::Context& ctx_;
  HandlerMethods& methods_;
};

// Hands a method's outcome to the RPC layer: fills the call's reply record
// and ties the delivery actions to it; returns the call's error. An outcome
// that comes later defers the call until its Completion is called.
base::Status Deliver(MethodOutcome outcome, netrpc::Call* call);

// The reply of a method body that failed inside the agent (it threw, for
// lack of memory or otherwise): the handled-failure shape with
// ErrInternalError and "Error in processing json".
MethodOutcome InternalErrorOutcome();

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_HANDLER_H_
