#ifndef TOOLS_STATUS_FORMAT_H_
#define TOOLS_STATUS_FORMAT_H_

// telemetry-agent-ctl status: the gathered report as the operator reads it,
// as text or as JSON; nothing is read here. The text shows what came from
// outside (the agent's files and answers) printable and cut to a bound, and
// tells what to do about an agent that no longer runs; the JSON holds every
// value as gathered.

#include <string>

#include "tools/status.h"

namespace ctl {

// "name: value" lines.
std::string FormatStatusText(const StatusReport& report);
// One compact JSON object and a line feed.
std::string FormatStatusJson(const StatusReport& report);

}  // namespace ctl

#endif  // TOOLS_STATUS_FORMAT_H_
