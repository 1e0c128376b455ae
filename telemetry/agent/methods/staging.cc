/*
 * Opens and checks the agent's staging folder, tracks which folder numbers are in use, and brings
 * files left in staging back to the data directory. PutBackStaged walks the folder that
 * OpenStaging returned, hands the files to PutBackInto and drops emptied folders. Collections and
 * the walk share StagingFolders, whose mutex guards the set of numbers: a folder whose number is
 * in the set is passed over. RecoverStagedFiles does the same walk without such a set, so it must
 * run before a collection begins.
 */
#include "telemetry/agent/methods/staging.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "platform/base/str_util.h"

namespace agent {
namespace {

using base::StrCat;

// Longest name a directory entry may have.
constexpr size_t kMaxNameBytes = 255;
// Fresh names tried for a file that comes back to a taken name.
constexpr int kFreshNameAttempts = 1000;

// Drops one trailing slash: "/a/b/" becomes "/a/b".
std::string WithoutSlash(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
}

std::string Mode(mode_t mode) {
  char text[8];
  // The mask drops the file type, so a directory's 040755 prints as 0755, and four digits with the
  // ending null fit the buffer.
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void LogRecoveryFailure(const telemetry::Context& ctx, const base::Status& s) {
  ctx.Log(StrCat("Error while putting back the telemetry files of an interrupted collection, err: ",
                 s.message()));
}

}  // namespace

base::Result<base::UniqueFd> OpenStaging(const telemetry::Context& ctx, bool make) {
  const std::string path = WithoutSlash(ctx.paths.staging_dir);
  // "/a/staging" splits into "/a" and "staging". For "/staging" the slash is at 0, and the parent
  // has to be given as "/" rather than as an empty text.
  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  const uid_t agent = ctx.env->UserId();
  base::Result<base::UniqueFd> parent = ctx.env->OpenDir(parent_path);
  if (!parent.ok()) return parent.status();
  base::Result<env::FileStamp> above = ctx.env->StatAt(parent->get(), "", parent_path);
  if (!above.ok()) return above.status();
  // 022 is write permission for group and others. Whoever can write to the parent could put
  // another folder in place of staging, so a root-owned parent of mode 0755 passes and one of 0775
  // does not.
  if ((above->owner != 0 && above->owner != agent) || (above->mode & 022) != 0) {
    return base::Status::Error(StrCat(parent_path, " may be changed by others than root (owner ",
                                      above->owner, ", mode ", Mode(above->mode), ")"));
  }
  if (make) {
    // A folder that already exists is the usual case after the first run; it goes through the same
    // checks below as a new one.
    base::Status made = ctx.env->MakeDirAt(parent->get(), name, 0700, path);
    if (!made.ok() && made.code() != base::Status::Code::kAlreadyExists) return made;
  }
  base::Result<base::UniqueFd> staging = ctx.env->OpenDirAt(parent->get(), name, path);
  if (!staging.ok()) return staging.status();
  // Stamps the opened folder, not its name, so the checks are about the very folder that is
  // returned.
  base::Result<env::FileStamp> own = ctx.env->StatAt(staging->get(), "", path);
  if (!own.ok()) return own.status();
  // Stricter than for the parent: 077 refuses even read access for group and others, so 0700
  // passes and 0750 does not.
  if (!own->is_dir() || own->owner != agent || (own->mode & 077) != 0) {
    return base::Status::Error(StrCat(path, " is not the agent's own folder (owner ", own->owner,
                                      ", mode ", Mode(own->mode), ")"));
  }
  return staging;
}

uint64_t StagingFolders::Reserve() {
  base::MutexLock l(&mu_);
  // Counts up, so a released number is not handed out again. The set holds the numbers as text, to
  // be compared with folder names.
  const uint64_t number = next_++;
  in_use_.insert(StrCat(number));
  return number;
}

void StagingFolders::Release(uint64_t number) {
  base::MutexLock l(&mu_);
  in_use_.erase(StrCat(number));
}

// The answer can be out of date as soon as the lock is released; a removal that depends on it goes
// through RemoveUnlessInUse.
bool StagingFolders::InUse(const std::string& name) {
  base::MutexLock l(&mu_);
  return in_use_.count(name) > 0;
}

void StagingFolders::RemoveUnlessInUse(const std::string& name,
                                       const std::function<void()>& remove) {
  base::MutexLock l(&mu_);
  // Runs `remove` with mu_ held, so Reserve cannot hand out the number between the check and the
  // removal. `remove` must not call back into this object, whose methods take mu_ themselves.
  if (in_use_.count(name) == 0) remove();
}

void RemoveFolder(const telemetry::Context& ctx, int dir, const std::string& name,
                  const std::string& shown) {
  base::Status s = ctx.env->RemoveAt(dir, name, /*dir=*/true, shown);
  // Emptiness is not checked beforehand: the removal itself refuses a folder that still holds
  // something, and that is a normal outcome.
  if (s.ok() || s.code() == base::Status::Code::kNotEmpty || s.IsNotFound()) return;
  ctx.Log(StrCat("Error while removing the staging folder ", shown, ", err: ", s.message()));
}

bool PutBackInto(const telemetry::Context& ctx, int from, int spool, const std::string& name,
                 const std::string& shown) {
  const std::string& dir = ctx.paths.data_dir;
  base::Status s = ctx.env->RenameAt(from, name, spool, name, /*replace=*/false, shown);
  if (s.ok()) return true;
  // Goes on only while the name tried is taken: a.json, then a.json.1, a.json.2 and so on. Any
  // other status ends the loop and is judged below.
  for (int n = 1; s.code() == base::Status::Code::kAlreadyExists && n <= kFreshNameAttempts; ++n) {
    const std::string suffix = StrCat(".", n);
    // A long name is cut to make room for the suffix: 254 bytes with ".10" keep their first 252,
    // which gives 255.
    std::string fresh = name.size() + suffix.size() <= kMaxNameBytes
                            ? name + suffix
                            : name.substr(0, kMaxNameBytes - suffix.size()) + suffix;
    s = ctx.env->RenameAt(from, name, spool, fresh, /*replace=*/false, shown);
    if (s.ok()) {
      ctx.Log(StrCat("Telemetry file ", dir, name, " is back as ", dir, fresh,
                     ": a newer file of that name arrived meanwhile"));
      return true;
    }
  }
  if (s.IsNotFound()) return true;  // nothing left to put back
  // Also reached when all the fresh names were taken; the file then stays in `from`.
  ctx.Log(StrCat("Error while putting back the json file : ", dir, name, ", err: ", s.message()));
  return false;
}

size_t PutBackStaged(const telemetry::Context& ctx, int staging, int spool,
                     StagingFolders* in_use) {
  const std::string staging_path = WithoutSlash(ctx.paths.staging_dir);
  auto failed = [&ctx](const base::Status& s) { LogRecoveryFailure(ctx, s); };
  size_t back = 0;
  // Each entry of staging is handled as it is listed; what goes back leaves
  // the folder being listed, which a listing allows.
  base::Status listed = ctx.env->ScanDirAt(staging, staging_path, [&](env::DirEntry& folder) {
    const std::string folder_path = StrCat(staging_path, "/", folder.name);
    if (!folder.is_dir()) {
      // No collection's folder: it goes to the spool like a taken file.
      if (PutBackInto(ctx, staging, spool, folder.name, folder_path)) ++back;
      return true;
    }
    // Checked before any file is touched, or the files of a collection under way would be moved
    // out from under it. A null `in_use` treats all folders as left over.
    if (in_use != nullptr && in_use->InUse(folder.name)) return true;
    // A folder gone since the listing was removed by its collection, which
    // ended meanwhile, or emptied by another's put-back: nothing to do.
    base::Result<base::UniqueFd> own = ctx.env->OpenDirAt(staging, folder.name, folder_path);
    if (!own.ok()) {
      if (!own.status().IsNotFound()) failed(own.status());
      return true;
    }
    base::Status files = ctx.env->ScanDirAt(own->get(), folder_path, [&](env::DirEntry& file) {
      if (PutBackInto(ctx, own->get(), spool, file.name, StrCat(folder_path, "/", file.name))) {
        ++back;
      }
      return true;
    });
    // A folder that could not be listed to its end is not removed here; what it still holds waits
    // for a later put-back.
    if (!files.ok()) {
      if (!files.IsNotFound()) failed(files);
      return true;
    }
    // A collection that begins meanwhile has its number in use before it
    // makes its folder: a folder of that number is never taken from it.
    auto remove = [&] { RemoveFolder(ctx, staging, folder.name, folder_path); };
    if (in_use == nullptr) {
      remove();
    } else {
      // Asks again, since the number may have been reserved after the check above, and the folder
      // may by now be the new collection's own, still empty.
      in_use->RemoveUnlessInUse(folder.name, remove);
    }
    return true;
  });
  if (!listed.ok()) failed(listed);
  return back;
}

void RecoverStagedFiles(const telemetry::Context& ctx) {
  // No staging folder, or no data directory: nothing to put back.
  auto failed = [&ctx](const base::Status& s) {
    if (!s.IsNotFound()) LogRecoveryFailure(ctx, s);
  };
  // With `make` false, a start that finds no staging folder does not create one.
  base::Result<base::UniqueFd> staging = OpenStaging(ctx, /*make=*/false);
  if (!staging.ok()) return failed(staging.status());
  base::Result<base::UniqueFd> spool = ctx.env->OpenDir(ctx.paths.data_dir);
  if (!spool.ok()) return failed(spool.status());
  const size_t back = PutBackStaged(ctx, staging->get(), spool->get(), nullptr);
  if (back > 0) {
    ctx.Log(StrCat("Put back ", back, " telemetry files of an interrupted collection into ",
                   ctx.paths.data_dir));
  }
}

}  // namespace agent
