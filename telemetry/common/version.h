#ifndef TELEMETRY_COMMON_VERSION_H_
#define TELEMETRY_COMMON_VERSION_H_

#include <string_view>

namespace telemetry {

// The version of the agent and its tool, as the build names it ("1.0.0").
std::string_view AgentVersion();

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_VERSION_H_
