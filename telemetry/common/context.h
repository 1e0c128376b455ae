#ifndef TELEMETRY_COMMON_CONTEXT_H_
#define TELEMETRY_COMMON_CONTEXT_H_

#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "platform/tasks/pool.h"
#include "telemetry/common/metrics.h"
#include "telemetry/common/paths.h"

namespace telemetry {

// What every part of the agent borrows from main: the system seam, the log,
// the fixed paths, the figures and the work pool (where everything runs
// that is not the RPC endpoint's event loop or start-up). main owns them for
// the life of the process.
struct Context {
  env::Env* env = nullptr;
  logging::Logger* log = nullptr;
  telemetry::Paths paths;
  Metrics* metrics = nullptr;
  tasks::Pool* pool = nullptr;

  void Log(std::string_view message) const { log->Log(message); }
};

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_CONTEXT_H_
