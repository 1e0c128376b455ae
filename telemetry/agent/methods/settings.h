#ifndef TELEMETRY_AGENT_METHODS_SETTINGS_H_
#define TELEMETRY_AGENT_METHODS_SETTINGS_H_

#include <string>

#include "telemetry/agent/records/records.h"
#include "telemetry/common/context.h"

namespace agent {

// `TelemetryOptInHandler`'s body (after the log re-open): stores `opt_in`
// in the telemetry configuration file, keeping the GUID the file holds.
// Every outcome is a reply; the call itself never fails.
RPCResp ChangeOptIn(const telemetry::Context& ctx, const std::string& opt_in);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_SETTINGS_H_
