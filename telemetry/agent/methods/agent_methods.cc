#include "telemetry/agent/methods/agent_methods.h"

#include <utility>

#include "platform/base/str_util.h"
#include "platform/log/logger.h"

namespace agent {

void AgentMethods::GetTelemetryHandler(const GetHealthReq&, Reply reply) {
  reply.Send(collector_.Collect(state_));
}

void AgentMethods::TelemetryOptInHandler(const OptInReq& req, Reply reply) {
  MethodOutcome out;
  out.reply = ChangeOptIn(ctx_, req.OptInInfo);
  reply.Send(std::move(out));
}

void AgentMethods::UpdateAgentConfig(const AgtPelInfo& req, Reply reply) {
  const std::string& port = req.Asi.AgtPort;
  ctx_.Log(base::StrCat("agent config - ",
                        logging::PlusV({{"Asi", logging::PlusV({{"AgtPort", port}})}})));
  ctx_.metrics->PortUpdateReceived();
  // The reply stays untouched (all zero) in every case.
  if (port_updates_.Settled(port)) {
    reply.Send(MethodOutcome());
    return;
  }
  port_updates_.Update(port, [reply] { reply.Send(MethodOutcome()); });
}

}  // namespace agent
