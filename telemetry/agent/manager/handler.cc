#include "telemetry/agent/manager/handler.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "platform/base/str_util.h"
#include "telemetry/agent/records/record_schemas.h"

namespace agent {

void ReopenLog(const telemetry::Context& ctx) {
  // Most calls find the log where it was: then one stat is all this costs,
  // and the handle stays (it appends, so a copy-and-truncate rotation goes
  // on at the file's new end). A path that names another file (rotated by
  // renaming, deleted and made anew) or none is opened again, and created.
  base::Result<env::FileId> at_path = ctx.env->IdentifyFile(ctx.paths.log_file);
  if (at_path.ok() && ctx.log->DestinationIs(*at_path)) return;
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
// with the internal-error reply rather than taking the agent down. A reply
// the body sent already stands.
template <typename Body>
void Guarded(const telemetry::Context& ctx, const Reply& reply, Body body) {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    try {
      ctx.Log(base::StrCat("Error in processing json: ", e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  reply.Send(InternalErrorOutcome());
}

// The call's answer in the methods' terms: whenever the body sends its
// outcome, it goes into the call, which the server then answers.
Reply ReplyTo(netrpc::Call* call) {
  netrpc::DeferredReply answer = call->Defer();
  return Reply([answer](MethodOutcome outcome) {
    answer.Finish(Deliver(std::move(outcome), &answer.call()));
  });
}

}  // namespace

void Handler::GetTelemetryHandler(const GetHealthReq& req, Reply reply) {
  ReopenLog(ctx_);
  Guarded(ctx_, reply, [&] { methods_.GetTelemetryHandler(req, reply); });
}

void Handler::TelemetryOptInHandler(const OptInReq& req, Reply reply) {
  ReopenLog(ctx_);
  Guarded(ctx_, reply, [&] { methods_.TelemetryOptInHandler(req, reply); });
}

void Handler::UpdateAgentConfig(const AgtPelInfo& req, Reply reply) {
  ReopenLog(ctx_);
  Guarded(ctx_, reply, [&] { methods_.UpdateAgentConfig(req, reply); });
}

base::Status Deliver(MethodOutcome outcome, netrpc::Call* call) {
  RPCRespToRecord(std::move(outcome.reply), &call->reply());
  if (outcome.document) call->reply().SetStream("JsonBytes", std::move(outcome.document));
  call->delivery() = std::move(outcome.delivery);
  return std::move(outcome.call_error);
}

netrpc::Service Handler::Service() {
  // Each body answers through its Reply (the call is deferred until then);
  // the status returned here is not used.
  netrpc::Service service;
  service.name = "Handler";
  service.methods.push_back(
      {"GetTelemetryHandler", &GetHealthReqSchema(), &RPCRespSchema(), [this](netrpc::Call* call) {
         GetTelemetryHandler(GetHealthReqFromRecord(call->arg()), ReplyTo(call));
         return base::Status::Ok();
       }});
  service.methods.push_back(
      {"TelemetryOptInHandler", &OptInReqSchema(), &RPCRespSchema(), [this](netrpc::Call* call) {
         TelemetryOptInHandler(OptInReqFromRecord(call->arg()), ReplyTo(call));
         return base::Status::Ok();
       }});
  service.methods.push_back(
      {"UpdateAgentConfig", &AgtPelInfoSchema(), &RPCRespSchema(), [this](netrpc::Call* call) {
         UpdateAgentConfig(AgtPelInfoFromRecord(call->arg()), ReplyTo(call));
         return base::Status::Ok();
       }});
  return service;
}

}  // namespace agent
