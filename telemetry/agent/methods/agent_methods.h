#ifndef TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_
#define TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_

#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/methods/collection.h"
#include "telemetry/agent/methods/settings.h"

namespace agent {

// The agent's `Handler` method bodies. Borrows everything; thread-safe.
class AgentMethods : public HandlerMethods {
 public:
  AgentMethods(const telemetry::Context& ctx, AgentState& state, Reregister reregister,
               CollectionLimits limits = CollectionLimits())
      : ctx_(ctx), state_(state), reregister_(std::move(reregister)), limits_(limits) {}

  MethodOutcome GetTelemetryHandler(const GetHealthReq& req) override;
  MethodOutcome TelemetryOptInHandler(const OptInReq& req) override;
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) override;

 private:
  const telemetry::Context& ctx_;
  AgentState& state_;
  const Reregister reregister_;
  const CollectionLimits limits_;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_
