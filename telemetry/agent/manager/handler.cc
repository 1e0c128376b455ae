#include "telemetry/agent/manager/handler.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "platform/base/str_util.h"
#include "telemetry/agent/records/record_schemas.h"

namespace agent {

void ReopenLog(const telemetry::Context& ctx) {
  // Opened anew at every call, whatever the handle before it: a log moved
  // away, deleted or made unwritable since is noticed at the next call.
  // The handle it replaces closes once its last line is out.
  base::Result<base::UniqueFd> fd = ctx.env->OpenForAppend(ctx.paths.log_file, 0666);
  if (!fd.ok()) {
    std::string line = base::StrCat("Failed to open log file. ", fd.status().message(), "\n");
    // One write, so that concurrent calls' lines do not mix.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    ctx.log->SetDestination(base::UniqueFd());
    return;
  }
  ctx.log->SetDestination(std::move(*fd));
}

namespace {

// Runs a method body; one that throws (no memory, most likely) is answered
// with the internal-error reply rather than taking the agent down.
template <typename Body>
MethodOutcome Guarded(const telemetry::Context& ctx, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      ctx.Log(base::StrCat("Error in processing json: ", e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  return InternalErrorOutcome();
}

}  // namespace

MethodOutcome Handler::GetTelemetryHandler(const GetHealthReq& req) {
  ReopenLog(ctx_);
  return Guarded(ctx_, [&] { return methods_.GetTelemetryHandler(req); });
}

MethodOutcome Handler::TelemetryOptInHandler(const OptInReq& req) {
  ReopenLog(ctx_);
  return Guarded(ctx_, [&] { return methods_.TelemetryOptInHandler(req); });
}

MethodOutcome Handler::UpdateAgentConfig(const AgtPelInfo& req) {
  ReopenLog(ctx_);
  return Guarded(ctx_, [&] { return methods_.UpdateAgentConfig(req); });
}

base::Status Deliver(MethodOutcome outcome, netrpc::Call* call) {
  RPCRespToRecord(std::move(outcome.reply), &call->reply());
  if (outcome.document) call->reply().SetStream("JsonBytes", std::move(outcome.document));
  call->delivery() = std::move(outcome.delivery);
  return std::move(outcome.call_error);
}

netrpc::Service Handler::Service() {
  netrpc::Service service;
  service.name = "Handler";
  service.methods.push_back(
      {"GetTelemetryHandler", &GetHealthReqSchema(), &RPCRespSchema(), [this](netrpc::Call* call) {
         return Deliver(GetTelemetryHandler(GetHealthReqFromRecord(call->arg())), call);
       }});
  service.methods.push_back(
      {"TelemetryOptInHandler", &OptInReqSchema(), &RPCRespSchema(), [this](netrpc::Call* call) {
         return Deliver(TelemetryOptInHandler(OptInReqFromRecord(call->arg())), call);
       }});
  // Port updates are handled one at a time, in the order they arrived: each
  // compares its port with the agent port that the one before left, and the
  // port that remains is the latest one's.
  service.methods.push_back({"UpdateAgentConfig", &AgtPelInfoSchema(), &RPCRespSchema(),
                             [this](netrpc::Call* call) {
                               return Deliver(UpdateAgentConfig(AgtPelInfoFromRecord(call->arg())),
                                              call);
                             },
                             /*in_order=*/true});
  return service;
}

}  // namespace agent
