#ifndef TELEMETRY_AGENT_METHODS_SPOOL_CLAIM_H_
#define TELEMETRY_AGENT_METHODS_SPOOL_CLAIM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"
#include "platform/env/env.h"
#include "telemetry/agent/methods/staging.h"
#include "telemetry/agent/methods/taken_file.h"
#include "telemetry/common/context.h"

namespace agent {

// The files one collection has taken from the spool (the data directory).
// A file is taken by renaming it into the collection's own folder in the
// agent's staging (staging.h); it is read from there, deleted once the
// reply is delivered, or put back into the spool. Putting back never
// replaces a newer file of the same name: the returning one then takes a
// fresh name (logged). A file that cannot be put back stays in staging,
// and the next collection (or the next start) puts it back.
//
// Where a file cannot be moved (a read-only spool, an immutable or
// append-only file, another file system), or the staging folder is not
// the agent's, the collection works in place, as the spool's writers
// expect of a plain collector: it reads the file where it is, and once
// the reply is delivered deletes it if it is still what was read. One
// line per collection says why it works in place.
//
// All file work goes through ctx.env, relative to the open folders. Take
// may run on any thread, for distinct files; everything else on one thread
// at a time (the call, then the one that settles the delivery).
class SpoolClaim {
 public:
  // Opens the data directory (its failure is the only one) and the agent's
  // staging, and puts back the files that staging holds for no collection
  // under way (logged).
  static base::Result<std::unique_ptr<SpoolClaim>> Open(const telemetry::Context& ctx,
                                                        std::shared_ptr<StagingFolders> folders);
  // Closes the folders; taken files stay where they are.
  ~SpoolClaim();
  SpoolClaim(const SpoolClaim&) = delete;
  SpoolClaim& operator=(const SpoolClaim&) = delete;

  // The open data directory.
  int spool() const { return spool_.get(); }

  // Makes this collection's staging folder, or, when that is impossible,
  // sets the collection to work in place (logged).
  void Begin();

  // Takes the listed file `f` into the staging folder (kTaken, staged),
  // or, when it cannot be moved there, leaves it to be read where it is
  // (kTaken; the rename's failure is returned, for NoteInPlace). kGone: it
  // is no longer there. Any thread, for distinct files.
  base::Status Take(TakenFile& f);
  // Logs, once per collection, why it works in place.
  void NoteInPlace(const std::string& reason);

  // The taken file `f`, opened as OpenRegularFileAt does.
  base::Result<env::OpenedFile> Open(const TakenFile& f);
  // The taken entry `f` as it is now (a link not followed).
  base::Result<env::FileStamp> Stat(const TakenFile& f);
  // The one way back for a taken file the collection does not delete: a
  // staged one is put back into the spool (kBack), or, when it cannot be
  // (logged), stays in staging (kStranded) for a later collection or the
  // next start; one read in place is where it was (kBack).
  void GoBack(TakenFile& f);
  // Deletes `f` when it is still what was read (same file, size,
  // modification and change time); true when it is gone (kDeleted). A file
  // changed since (a writer that still had it open) is not (logged); nor is
  // one that cannot be deleted, with the removal message. Either way it is
  // where it was, for GoBack.
  bool Remove(TakenFile& f);

  // Removes this collection's staging folder once empty (one that still
  // holds a file that could not be put back stays for the next collection
  // to empty). Call once every taken file is settled.
  void Finish();

  // The spool path of `name`, as the log names it.
  std::string SpoolPath(const std::string& name) const;

 private:
  SpoolClaim(const telemetry::Context& ctx, std::shared_ptr<StagingFolders> folders,
             base::UniqueFd spool);
  // The folder where `f` is now.
  int DirOf(const TakenFile& f) const { return f.staged ? own_.get() : spool_.get(); }

  const telemetry::Context& ctx_;
  const std::shared_ptr<StagingFolders> folders_;
  base::UniqueFd spool_;
  base::UniqueFd staging_;  // invalid: the staging folder cannot be used
  std::string staging_error_;
  base::UniqueFd own_;  // this collection's folder in staging
  uint64_t own_number_ = 0;
  // False once renames cannot work for this collection (read-only,
  // another file system): the rest is read in place without trying.
  std::atomic<bool> renames_work_{false};
  bool in_place_noted_ = false;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_SPOOL_CLAIM_H_
