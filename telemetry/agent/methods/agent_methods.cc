#include "telemetry/agent/methods/agent_methods.h"

namespace agent {

MethodOutcome AgentMethods::GetTelemetryHandler(const GetHealthReq&) {
  return CollectTelemetry(ctx_, state_, limits_);
}

MethodOutcome AgentMethods::TelemetryOptInHandler(const OptInReq& req) {
  MethodOutcome out;
  out.reply = ChangeOptIn(ctx_, req.OptInInfo);
  return out;
}

MethodOutcome AgentMethods::UpdateAgentConfig(const AgtPelInfo& req) {
  MethodOutcome out;
  out.reply = UpdateAgentPort(ctx_, state_, req.Asi.AgtPort, reregister_);
  return out;
}

}  // namespace agent
