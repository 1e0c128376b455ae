/*
 * Moves the files of one collection into a numbered folder in staging and settles them by deletion
 * or return. Open first puts back left-overs, Begin makes the folder, Take claims the files, and
 * Remove or GoBack settles them before Finish removes the folder. When no folder can be made or a
 * rename fails, the same calls work on the file in the data directory: its `staged` flag tells
 * DirOf which folder to use.
 */
#include "telemetry/agent/methods/spool_claim.h"

#include <cerrno>
#include <utility>

#include "platform/base/str_util.h"

namespace agent {
namespace {

using base::StrCat;

// Numbers tried for a collection's folder when left-over folders hold
// the first ones.
constexpr int kFolderAttempts = 100;

// Whether a rename that failed so will fail for every file of the spool.
bool FailsForAll(const base::Status& s) {
  // Read-only file system, or a rename across two file systems: both depend on the folders, not on
  // the one file.
  return s.system_error() == EROFS || s.system_error() == EXDEV;
}

}  // namespace

base::Result<std::unique_ptr<SpoolClaim>> SpoolClaim::Open(
    const telemetry::Context& ctx, std::shared_ptr<StagingFolders> folders) {
  base::Result<base::UniqueFd> spool = ctx.env->OpenDir(ctx.paths.data_dir);
  if (!spool.ok()) return spool.status();
  std::unique_ptr<SpoolClaim> claim(new SpoolClaim(ctx, folders, std::move(*spool)));
  StagingFolders* in_use = folders.get();
  base::Result<base::UniqueFd> staging = OpenStaging(ctx, /*make=*/true);
  // Not a failure of Open: the reason is kept for Begin, which logs it and leaves the collection
  // to work in place.
  if (!staging.ok()) {
    claim->staging_error_ = staging.status().message();
    return claim;
  }
  claim->staging_ = std::move(*staging);
  const size_t back = PutBackStaged(ctx, claim->staging_.get(), claim->spool(), in_use);
  if (back > 0) {
    ctx.Log(StrCat("Put back ", back, " telemetry files of an earlier collection into ",
                   ctx.paths.data_dir));
  }
  return claim;
}

SpoolClaim::SpoolClaim(const telemetry::Context& ctx, std::shared_ptr<StagingFolders> folders,
                       base::UniqueFd spool)
    : ctx_(ctx), folders_(std::move(folders)), spool_(std::move(spool)) {}

SpoolClaim::~SpoolClaim() {
  // The number is held until here, not given up in Finish, so a put-back by another collection
  // leaves the folder alone while this claim lives. 0 means no number is held.
  if (own_number_ != 0) folders_->Release(own_number_);
}

void SpoolClaim::Begin() {
  if (!staging_.valid()) {
    NoteInPlace(staging_error_);
    return;
  }
  const std::string staging_path = ctx_.paths.staging_dir;
  base::Status made;
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    // Reserved before the folder exists, so a put-back running meanwhile does not take the new
    // folder for a left-over. If 4 is reserved but a folder 4 is already there, 4 is released,
    // which lets a later put-back empty that folder, and the next number is tried.
    own_number_ = folders_->Reserve();
    made = ctx_.env->MakeDirAt(staging_.get(), StrCat(own_number_), 0700,
                               StrCat(staging_path, own_number_));
    if (made.ok()) break;
    folders_->Release(own_number_);
    own_number_ = 0;
    if (made.code() != base::Status::Code::kAlreadyExists) break;
  }
  if (!made.ok()) {
    NoteInPlace(made.message());
    return;
  }
  const std::string name = StrCat(own_number_);
  base::Result<base::UniqueFd> own =
      ctx_.env->OpenDirAt(staging_.get(), name, StrCat(staging_path, name));
  // Finish does nothing while own_ is not open, so the new folder has to be removed here.
  if (!own.ok()) {
    (void)ctx_.env->RemoveAt(staging_.get(), name, /*dir=*/true, StrCat(staging_path, name));
    NoteInPlace(own.status().message());
    return;
  }
  own_ = std::move(*own);
  renames_work_ = true;
}

base::Status SpoolClaim::Take(TakenFile& f) {
  // Set before the rename is tried, because a file that cannot be moved still counts as taken and
  // is read in place.
  f.state = TakenFile::State::kTaken;
  if (!renames_work_) return base::Status::Ok();
  base::Status s = ctx_.env->RenameAt(spool_.get(), f.name, own_.get(), f.name,
                                      /*replace=*/false, SpoolPath(f.name));
  if (s.ok()) {
    f.staged = true;
    return s;
  }
  // The status is Ok here too, so the caller must look at f.state to learn that the file is gone.
  if (s.IsNotFound()) {
    f.state = TakenFile::State::kGone;
    return base::Status::Ok();
  }
  // Other errors concern this file alone; the next one is still tried.
  if (FailsForAll(s)) renames_work_ = false;
  return s;
}

void SpoolClaim::NoteInPlace(const std::string& reason) {
  // A plain bool without a lock, so this must not run on several threads at once, as Take may.
  if (in_place_noted_) return;
  in_place_noted_ = true;
  ctx_.Log(StrCat("Collecting in place (files read, and deleted once delivered, where they are): ",
                  reason));
}

base::Result<env::OpenedFile> SpoolClaim::Open(const TakenFile& f) {
  return ctx_.env->OpenRegularFileAt(DirOf(f), f.name, SpoolPath(f.name));
}

base::Result<env::FileStamp> SpoolClaim::Stat(const TakenFile& f) {
  return ctx_.env->StatAt(DirOf(f), f.name, SpoolPath(f.name));
}

void SpoolClaim::GoBack(TakenFile& f) {
  // On failure `staged` stays true, so DirOf still finds the file in staging.
  if (f.staged && !PutBackInto(ctx_, own_.get(), spool_.get(), f.name, SpoolPath(f.name))) {
    f.state = TakenFile::State::kStranded;
    return;
  }
  f.staged = false;
  f.state = TakenFile::State::kBack;
}

bool SpoolClaim::Remove(TakenFile& f) {
  const std::string path = SpoolPath(f.name);
  base::Result<env::FileStamp> now = Stat(f);
  if (!now.ok()) {
    // Not there: another collection (working in place too) deleted it.
    if (now.status().IsNotFound()) {
      f.staged = false;
      f.state = TakenFile::State::kDeleted;
      return true;
    }
    ctx_.Log(
        StrCat("Error while removing the json file : ", path, ", err: ", now.status().message()));
    return false;
  }
  // The change time is compared too, and many file systems update it on a rename, so f.read has to
  // be stamped after Take.
  if (!f.read.Unchanged(*now)) {
    ctx_.Log(StrCat("Telemetry file ", path,
                    " changed after it was read: left for the next collection"));
    return false;
  }
  base::Status s = ctx_.env->RemoveAt(DirOf(f), f.name, /*dir=*/false, path);
  if (!s.ok()) {
    ctx_.Log(StrCat("Error while removing the json file : ", path, ", err: ", s.message()));
    return false;
  }
  f.staged = false;
  f.state = TakenFile::State::kDeleted;
  return true;
}

void SpoolClaim::Finish() {
  if (!own_.valid()) return;
  const std::string name = StrCat(own_number_);
  // Closes the folder before it is removed, and makes a second Finish do nothing.
  own_.Reset();
  RemoveFolder(ctx_, staging_.get(), name, StrCat(ctx_.paths.staging_dir, name));
}

std::string SpoolClaim::SpoolPath(const std::string& name) const {
  return ctx_.paths.data_dir + name;
}

}  // namespace agent
