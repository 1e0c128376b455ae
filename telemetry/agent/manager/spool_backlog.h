#ifndef TELEMETRY_AGENT_MANAGER_SPOOL_BACKLOG_H_
#define TELEMETRY_AGENT_MANAGER_SPOOL_BACKLOG_H_

#include <cstddef>
#include <cstdint>

#include "platform/base/status.h"
#include "telemetry/common/context.h"
#include "telemetry/common/timing.h"

namespace agent {

// What waits in the data directory for a collection: its regular files
// and their bytes, links not followed, subdirectories not entered.
struct SpoolBacklog {
  base::Status status;  // why the directory could not be read
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Measures the backlog now, with the bound a collection lists by: at most
// `max_files` entries that are not directories are looked at (one stat
// each). File work: call it off the event loop.
SpoolBacklog MeasureSpoolBacklog(const telemetry::Context& ctx,
                                 size_t max_files = telemetry::kMaxCollectionFiles);

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_SPOOL_BACKLOG_H_
