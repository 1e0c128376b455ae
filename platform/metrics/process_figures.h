#ifndef PLATFORM_METRICS_PROCESS_FIGURES_H_
#define PLATFORM_METRICS_PROCESS_FIGURES_H_

#include "platform/metrics/exposition.h"

namespace metrics {

// Appends the figures every Prometheus client names the same way for the
// process itself, read from /proc/self and getrlimit at each call:
// process_cpu_seconds_total (user and system time), process_resident_memory_bytes,
// process_open_fds, process_max_fds (the soft limit) and
// process_start_time_seconds (since the epoch). A figure that cannot be
// read is left out.
void WriteProcessFigures(Exposition& page);

}  // namespace metrics

#endif  // PLATFORM_METRICS_PROCESS_FIGURES_H_
