#ifndef TELEMETRY_AGENT_MANAGER_SPOOL_BACKLOG_H_
#define TELEMETRY_AGENT_MANAGER_SPOOL_BACKLOG_H_

// What waits on disk, measured for the metrics page: the data directory's
// files for a collection, and the documents the operator tool saved in
// the package's rescue folder for an operator. Measuring only reads: the
// agent never collects, moves or deletes a rescue file.

#include <cstddef>
#include <cstdint>

#include "platform/base/status.h"
#include "telemetry/common/context.h"
#include "telemetry/common/timing.h"

namespace agent {

// The regular files of one folder and their bytes, links not followed,
// subdirectories not entered.
struct Backlog {
  base::Status status;  // why the folder could not be read
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Each measures now, with the bound a collection lists by: at most
// `max_files` entries that are not directories are looked at (one stat
// each). File work: call them off the event loop.
//
// The data directory's files (Paths::data_dir).
Backlog MeasureSpoolBacklog(const telemetry::Context& ctx,
                            size_t max_files = telemetry::kMaxCollectionFiles);
// The whole rescue files in the package's folder (Paths::rescue_dir);
// those still being written are not counted.
Backlog MeasureRescueFiles(const telemetry::Context& ctx,
                           size_t max_files = telemetry::kMaxCollectionFiles);

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_SPOOL_BACKLOG_H_
