#ifndef TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_
#define TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_

#include <functional>
#include <string>
#include <utility>

#include "telemetry/agent/contract/handler_methods.h"
#include "telemetry/agent/methods/collection.h"
#include "telemetry/agent/methods/settings.h"
#include "telemetry/agent/state/agent_state.h"

namespace agent {

// Registers with the telemetry server at `address` announcing `port`; both
// results are ignored by the agent port method.
using Reregister = std::function<void(const std::string& address, const std::string& port)>;

// The agent's `Handler` method bodies. Borrows `ctx` and `state`;
// thread-safe. `reregister` makes the registrations of `UpdateAgentConfig`,
// on the calling thread.
class AgentMethods : public HandlerMethods {
 public:
  AgentMethods(const telemetry::Context& ctx, AgentState& state, Reregister reregister,
               CollectionLimits limits = CollectionLimits())
      : ctx_(ctx), state_(state), collector_(ctx, limits), reregister_(std::move(reregister)) {}

  MethodOutcome GetTelemetryHandler(const GetHealthReq& req) override;
  MethodOutcome TelemetryOptInHandler(const OptInReq& req) override;
  // Logs "agent config - {Asi:{AgtPort:<port>}}". When `agentPort` is set
  // and differs from the update's port, registers with that port, waits
  // for the registration, then keeps the port in `agentPort` whether or not
  // it succeeded. The reply stays untouched (all zero).
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) override;

  // The collections (tests reach their pool queue through it).
  Collector& collector() { return collector_; }

 private:
  const telemetry::Context& ctx_;
  AgentState& state_;
  Collector collector_;
  const Reregister reregister_;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_AGENT_METHODS_H_
