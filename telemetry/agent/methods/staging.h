#ifndef TELEMETRY_AGENT_METHODS_STAGING_H_
#define TELEMETRY_AGENT_METHODS_STAGING_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"
#include "telemetry/common/context.h"

namespace agent {

// The agent's staging: a folder of its own beside the data directory
// (Paths::staging_dir), on the same file system, where writers cannot
// reach, holding one numbered folder per collection under way. A
// collection takes a file by renaming it into its folder, so two
// collections never take the same file and a file that arrives under the
// same name meanwhile is a new file beside it.

// Opens the staging folder (with `make`, making it, mode 0700, when
// missing) and checks that it is the agent's, before each use: a folder
// (not a link) owned by the agent's user, with no access for others, whose
// parent belongs to root (or the agent's user) and is writable by nobody
// else. The error says what is wrong.
base::Result<base::UniqueFd> OpenStaging(const telemetry::Context& ctx, bool make);

// The numbers of the collection folders in use by this process's
// collections. Thread-safe.
class StagingFolders {
 public:
  // A number for a new collection's folder, in use until Release.
  uint64_t Reserve();
  void Release(uint64_t number);
  // Whether a collection of this process uses the folder `name`.
  bool InUse(const std::string& name);
  // Runs `remove` (which removes the folder `name`) unless a collection of
  // this process uses that folder; never while one begins to use it.
  void RemoveUnlessInUse(const std::string& name, const std::function<void()>& remove);

 private:
  base::Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::set<std::string> in_use_ GUARDED_BY(mu_);
};

// Removes the folder `name` of `dir` (shown as `shown`) when it is empty.
// One that still holds something stays: what it holds is another
// collection's, or a file that could not be put back (logged then). Any
// other failure is logged.
void RemoveFolder(const telemetry::Context& ctx, int dir, const std::string& name,
                  const std::string& shown);

// Moves the entry `name` of `from` back into the spool as `name`, or, when
// a newer file has that name, as "<name>.<n>" (logged). True when it left
// `from` (or was gone already); a failure is logged with its reason.
bool PutBackInto(const telemetry::Context& ctx, int from, int spool, const std::string& name,
                 const std::string& shown);

// Puts back every file that the staging folder `staging` holds in folders
// of no collection under way (`in_use`; null: none is), and removes those
// folders once empty. Returns how many files went back.
size_t PutBackStaged(const telemetry::Context& ctx, int staging, int spool, StagingFolders* in_use);

// At start-up, before any collection: puts every file that the agent's
// staging still holds (collections cut off by a crash or a kill, or files
// that could not be put back) back into the spool. Logs how many came
// back. Only the agent's own staging is taken from.
void RecoverStagedFiles(const telemetry::Context& ctx);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_STAGING_H_
