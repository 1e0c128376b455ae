#include "telemetry/agent/methods/agent_methods.h"

#include "platform/base/str_util.h"
#include "platform/log/logger.h"

namespace agent {

MethodOutcome AgentMethods::GetTelemetryHandler(const GetHealthReq&) {
  return collector_.Collect(state_);
}

MethodOutcome AgentMethods::TelemetryOptInHandler(const OptInReq& req) {
  MethodOutcome out;
  out.reply = ChangeOptIn(ctx_, req.OptInInfo);
  return out;
}

MethodOutcome AgentMethods::UpdateAgentConfig(const AgtPelInfo& req) {
  const std::string& port = req.Asi.AgtPort;
  ctx_.Log(base::StrCat("agent config - ",
                        logging::PlusV({{"Asi", logging::PlusV({{"AgtPort", port}})}})));
  ctx_.metrics->PortUpdateReceived();
  // The reply stays untouched (all zero) in every case.
  MethodOutcome out;
  if (port_updates_.Settled(port)) return out;
  out.later = [this, port](Completion complete) {
    port_updates_.Update(port, [complete] { complete(MethodOutcome()); });
  };
  return out;
}

}  // namespace agent
