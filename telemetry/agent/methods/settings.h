#ifndef TELEMETRY_AGENT_METHODS_SETTINGS_H_
#define TELEMETRY_AGENT_METHODS_SETTINGS_H_

#include <functional>
#include <string>

#include "telemetry/agent/records/records.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"

namespace agent {

// `TelemetryOptInHandler`'s body (after the log re-open): stores `opt_in`
// in the telemetry configuration file, keeping the GUID the file holds.
// Every outcome is a reply; the call itself never fails.
RPCResp ChangeOptIn(const telemetry::Context& ctx, const std::string& opt_in);

// Registers with the telemetry server at `address` announcing `port`; both
// results are ignored by the agent port method.
using Reregister = std::function<void(const std::string& address, const std::string& port)>;

// `UpdateAgentConfig`'s body (after the log re-open): when the agent port is
// set and differs from `new_port`, registers again with the new port and
// then keeps it. The reply stays untouched.
RPCResp UpdateAgentPort(const telemetry::Context& ctx, AgentState& state,
                        const std::string& new_port, const Reregister& reregister);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_SETTINGS_H_
