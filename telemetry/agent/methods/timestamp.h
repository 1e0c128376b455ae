#ifndef TELEMETRY_AGENT_METHODS_TIMESTAMP_H_
#define TELEMETRY_AGENT_METHODS_TIMESTAMP_H_

#include <chrono>
#include <string>

#include "platform/env/local_time.h"

namespace agent {

// The collected document's "Timestamp", as the peers' own time printing
// gives it: "2006-01-02 15:04:05.5 -0700 MST m=+12.000000001" (the
// fraction without trailing zeros, none for a whole second; the offset
// again where the zone has no abbreviation; the monotonic reading since
// the process started).
std::string FormatTimestamp(const env::LocalTime& local, std::chrono::nanoseconds since_start);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_TIMESTAMP_H_
