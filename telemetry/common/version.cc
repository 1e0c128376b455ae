#include "telemetry/common/version.h"

namespace telemetry {

// AGENT_VERSION comes from the project's version in CMakeLists.txt; only
// this file is rebuilt when it changes.
std::string_view AgentVersion() { return AGENT_VERSION; }

}  // namespace telemetry
