#ifndef TELEMETRY_AGENT_METHODS_SPOOL_H_
#define TELEMETRY_AGENT_METHODS_SPOOL_H_

#include <memory>
#include <string>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"
#include "platform/env/env.h"
#include "telemetry/common/context.h"

namespace agent {

// The spool's staging folder: a subdirectory of the data directory (which
// listings skip), holding one folder per collection under way.
inline constexpr char kStagingDirName[] = ".agent-staging";

// The files one collection has taken from the spool. A file is taken by
// renaming it into the collection's own staging folder, so two collections
// can never take the same file (the loser's rename finds nothing), and a
// file that arrives under the same name meanwhile is a new file beside it.
// A taken file is read from there, deleted once the reply is delivered, or
// put back into the spool. Putting back never replaces a newer file of the
// same name: the returning one then takes a fresh name (logged). A crash
// leaves taken files in staging, and RecoverStagedFiles() puts them back at
// the next start.
//
// All file work goes through ctx.env, relative to the open spool and
// staging folders. Not thread-safe: one thread at a time (the call, then the
// one that settles the delivery).
class SpoolClaim {
 public:
  // Opens the spool and makes this collection's staging folder (and the
  // staging folder itself when missing). Fails when that is impossible, or
  // when the staging folder is not the agent's (another owner, writable by
  // others, not a directory).
  static base::Result<std::unique_ptr<SpoolClaim>> Begin(const telemetry::Context& ctx);
  // Closes the folders; taken files stay where they are.
  ~SpoolClaim();
  SpoolClaim(const SpoolClaim&) = delete;
  SpoolClaim& operator=(const SpoolClaim&) = delete;

  enum class Take { kTaken, kGone, kFailed };
  // Moves the spool's entry `name` into staging. kGone: it is no longer
  // there (another collection took it, or it was deleted); kFailed: it
  // cannot be moved (logged).
  Take TakeFile(const std::string& name);

  // The taken file `name`, opened as OpenRegularFileAt does.
  base::Result<env::OpenedFile> Open(const std::string& name);
  // The taken entry `name` as it is now (links not followed).
  base::Result<env::FileStamp> Stat(const std::string& name);

  // Puts the taken file `name` back into the spool. True when it left
  // staging.
  bool PutBack(const std::string& name);
  enum class Removal { kRemoved, kChanged, kFailed };
  // Deletes the taken file `name` when it is still what `read` describes
  // (same file, size, modification and change time). A file written to
  // since (a writer that still had it open) is put back instead: kChanged
  // (logged). A deletion that fails is logged with the removal message and
  // the file put back: kFailed.
  Removal Remove(const std::string& name, const env::FileStamp& read);

  // Removes this collection's staging folder, and the staging folder when
  // no other collection uses it. Call once every taken file is settled.
  void Finish();

  // The spool path of `name`, as the log names it.
  std::string SpoolPath(const std::string& name) const;

 private:
  SpoolClaim(const telemetry::Context& ctx, base::UniqueFd spool, base::UniqueFd staging,
             base::UniqueFd own, std::string own_name);

  const telemetry::Context& ctx_;
  base::UniqueFd spool_;
  base::UniqueFd staging_;
  base::UniqueFd own_;  // this collection's folder in staging
  const std::string own_name_;
};

// At start-up, before any collection: puts every file that staging still
// holds (a collection cut off by a crash or a kill) back into the spool, as
// PutBack() does, and removes the emptied folders. Logs how many came back.
void RecoverStagedFiles(const telemetry::Context& ctx);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_SPOOL_H_
