#include "telemetry/agent/manager/spool_backlog.h"

#include "platform/env/env.h"

namespace agent {

SpoolBacklog MeasureSpoolBacklog(const telemetry::Context& ctx, size_t max_files) {
  SpoolBacklog backlog;
  const std::string& dir = ctx.paths.data_dir;
  base::Result<base::UniqueFd> spool = ctx.env->OpenDir(dir);
  if (!spool.ok()) {
    backlog.status = spool.status();
    return backlog;
  }
  size_t seen = 0;
  backlog.status = ctx.env->ScanDirAt(spool->get(), dir, [&](env::DirEntry& e) {
    if (e.is_dir()) return true;
    if (seen == max_files) return false;  // the rest waits beyond this collection
    ++seen;
    // Gone meanwhile, or not a regular file: nothing a collection sends.
    base::Result<env::FileStamp> stamp = ctx.env->StatAt(spool->get(), e.name, dir + e.name);
    if (stamp.ok() && stamp->is_regular()) {
      ++backlog.files;
      backlog.bytes += static_cast<uint64_t>(stamp->size);
    }
    return true;
  });
  return backlog;
}

}  // namespace agent
