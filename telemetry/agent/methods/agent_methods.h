#ifndef TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_
#define TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_

#include "telemetry/agent/contract/handler_methods.h"
#include "telemetry/agent/methods/collection.h"
#include "telemetry/agent/methods/port_update.h"
#include "telemetry/agent/methods/settings.h"

namespace agent {

// The agent's `Handler` method bodies. Borrows `ctx` and `state`;
// thread-safe. `reregister` makes the registrations of `UpdateAgentConfig`,
// on a task of their own (PortUpdates).
class AgentMethods : public HandlerMethods {
 public:
  AgentMethods(const telemetry::Context& ctx, AgentState& state, Reregister reregister,
               CollectionLimits limits = CollectionLimits())
      : ctx_(ctx),
        state_(state),
        collector_(ctx, limits),
        port_updates_(state, std::move(reregister)) {}

  void GetTelemetryHandler(const GetHealthReq& req, Reply reply) override;
  void TelemetryOptInHandler(const OptInReq& req, Reply reply) override;
  // Logs "agent config - {Asi:{AgtPort:<port>}}"; a new port is registered
  // (PortUpdates, on a task of its own) and the reply, untouched, waits for
  // that registration.
  void UpdateAgentConfig(const AgtPelInfo& req, Reply reply) override;

 private:
  const telemetry::Context& ctx_;
  AgentState& state_;
  Collector collector_;
  PortUpdates port_updates_;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_
