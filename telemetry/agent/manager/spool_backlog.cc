#include "telemetry/agent/manager/spool_backlog.h"

#include <string>
#include <string_view>

#include "platform/env/env.h"
#include "telemetry/common/rescue_files.h"

namespace agent {

namespace {

Backlog Measure(const telemetry::Context& ctx, const std::string& dir,
                bool (*wanted)(std::string_view name), size_t max_files) {
  Backlog backlog;
  base::Result<base::UniqueFd> folder = ctx.env->OpenDir(dir);
  if (!folder.ok()) {
    backlog.status = folder.status();
    return backlog;
  }
  size_t seen = 0;
  backlog.status = ctx.env->ScanDirAt(folder->get(), dir, [&](env::DirEntry& e) {
    if (e.is_dir()) return true;
    if (seen == max_files) return false;  // the rest waits beyond this bound
    ++seen;
    if (!wanted(e.name)) return true;
    // Gone meanwhile, or not a regular file: nothing to count.
    base::Result<env::FileStamp> stamp = ctx.env->StatAt(folder->get(), e.name, dir + e.name);
    if (stamp.ok() && stamp->is_regular()) {
      ++backlog.files;
      backlog.bytes += static_cast<uint64_t>(stamp->size);
    }
    return true;
  });
  return backlog;
}

}  // namespace

Backlog MeasureSpoolBacklog(const telemetry::Context& ctx, size_t max_files) {
  // A collection sends every regular file, whatever its name.
  return Measure(
      ctx, ctx.paths.data_dir, [](std::string_view) { return true; }, max_files);
}

Backlog MeasureRescueFiles(const telemetry::Context& ctx, size_t max_files) {
  return Measure(ctx, ctx.paths.rescue_dir, telemetry::IsRescueFileName, max_files);
}

}  // namespace agent
