#include "telemetry/agent/methods/agent_methods.h"

#include <utility>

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
  // Nothing happens until start-up has set the agent port, nor once a peer
  // has emptied it; nor for the port already kept.
  const std::string current = state_.agent_port();
  if (!current.empty() && current != port) {
    reregister_(state_.telemetry_server_addr(), port);
    state_.set_agent_port(port);
  }
  return MethodOutcome();
}

}  // namespace agent
