#include "telemetry/agent/methods/spool.h"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/base/str_util.h"

namespace agent {
namespace {

using base::StrCat;

// Longest name a directory entry may have.
constexpr size_t kMaxNameBytes = 255;
// Fresh names tried for a file that comes back to a taken name.
constexpr int kFreshNameAttempts = 1000;

// Collections get numbered folders; a number still in use (or left over)
// is skipped.
std::atomic<uint64_t> g_next_folder{1};

std::string StagingPath(const telemetry::Context& ctx) {
  return ctx.paths.data_dir + kStagingDirName;
}

// Moves the entry `name` of `from` back into the spool as `name`, or, when
// that name is taken by a newer file, as "<name>.<n>" (logged). True when
// it left `from`.
bool MoveBack(const telemetry::Context& ctx, int from, int spool, const std::string& name,
              const std::string& shown) {
  base::Status s = ctx.env->RenameAt(from, name, spool, name, /*replace=*/false, shown);
  if (s.ok()) return true;
  for (int n = 1; s.code() == base::Status::Code::kAlreadyExists && n <= kFreshNameAttempts; ++n) {
    const std::string suffix = StrCat(".", n);
    std::string fresh = name.size() + suffix.size() <= kMaxNameBytes
                            ? name + suffix
                            : name.substr(0, kMaxNameBytes - suffix.size()) + suffix;
    s = ctx.env->RenameAt(from, name, spool, fresh, /*replace=*/false, shown);
    if (s.ok()) {
      ctx.Log(StrCat("Telemetry file ", ctx.paths.data_dir, name, " is back as ",
                     ctx.paths.data_dir, fresh, ": a newer file of that name arrived meanwhile"));
      return true;
    }
  }
  if (s.IsNotFound()) return true;  // nothing left to put back
  ctx.Log(StrCat("Error while putting back the json file : ", ctx.paths.data_dir, name,
                 ", err: ", s.message()));
  return false;
}

// Removes the folder `name` of `dir` when it is empty. One that still holds
// something stays: what it holds is another collection's, or a file that
// could not be put back (logged then). Any other failure is logged.
void RemoveFolder(const telemetry::Context& ctx, int dir, const std::string& name,
                  const std::string& shown) {
  base::Status s = ctx.env->RemoveAt(dir, name, /*dir=*/true, shown);
  if (s.ok() || s.code() == base::Status::Code::kNotEmpty || s.IsNotFound()) return;
  ctx.Log(StrCat("Error while removing the staging folder ", shown, ", err: ", s.message()));
}

// Whether the staging folder `staging` may be used: a directory of the
// agent's (the owner of the folder it just made in it, `own`) that nobody
// else can write to.
bool Trusted(const env::FileStamp& staging, const env::FileStamp& own) {
  return staging.is_dir() && staging.owner == own.owner && (staging.mode & 022) == 0;
}

}  // namespace

base::Result<std::unique_ptr<SpoolClaim>> SpoolClaim::Begin(const telemetry::Context& ctx) {
  const std::string staging_path = StagingPath(ctx);
  base::Result<base::UniqueFd> spool = ctx.env->OpenDir(ctx.paths.data_dir);
  if (!spool.ok()) return spool.status();
  // Another collection that finishes removes the staging folder when it is
  // empty; the folder is then made again.
  base::Status last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    base::Status made = ctx.env->MakeDirAt(spool->get(), kStagingDirName, 0700, staging_path);
    if (!made.ok() && made.code() != base::Status::Code::kAlreadyExists) return made;
    base::Result<base::UniqueFd> staging =
        ctx.env->OpenDirAt(spool->get(), kStagingDirName, staging_path);
    if (!staging.ok()) {
      if (staging.status().IsNotFound()) {
        last = staging.status();
        continue;
      }
      return staging.status();
    }
    std::string own_name;
    std::string own_path;
    base::Status own_made;
    for (int skip = 0; skip < 100; ++skip) {
      own_name = StrCat(g_next_folder.fetch_add(1));
      own_path = StrCat(staging_path, "/", own_name);
      own_made = ctx.env->MakeDirAt(staging->get(), own_name, 0700, own_path);
      if (own_made.code() != base::Status::Code::kAlreadyExists) break;
    }
    if (!own_made.ok()) {
      if (own_made.IsNotFound()) {  // the staging folder went meanwhile
        last = own_made;
        continue;
      }
      return own_made;
    }
    // Whatever stops the collection from here on takes the folder away.
    auto give_up = [&](base::Status why) {
      (void)ctx.env->RemoveAt(staging->get(), own_name, /*dir=*/true, own_path);
      return why;
    };
    base::Result<base::UniqueFd> own = ctx.env->OpenDirAt(staging->get(), own_name, own_path);
    if (!own.ok()) return give_up(own.status());
    base::Result<env::FileStamp> staging_stamp = ctx.env->StatAt(staging->get(), "", staging_path);
    if (!staging_stamp.ok()) return give_up(staging_stamp.status());
    base::Result<env::FileStamp> own_stamp = ctx.env->StatAt(own->get(), "", own_path);
    if (!own_stamp.ok()) return give_up(own_stamp.status());
    if (!Trusted(*staging_stamp, *own_stamp)) {
      return give_up(base::Status::Error(StrCat(
          staging_path, " is not the agent's folder (another owner, or writable by others)")));
    }
    return std::unique_ptr<SpoolClaim>(new SpoolClaim(ctx, std::move(*spool), std::move(*staging),
                                                      std::move(*own), std::move(own_name)));
  }
  return last;
}

SpoolClaim::SpoolClaim(const telemetry::Context& ctx, base::UniqueFd spool, base::UniqueFd staging,
                       base::UniqueFd own, std::string own_name)
    : ctx_(ctx),
      spool_(std::move(spool)),
      staging_(std::move(staging)),
      own_(std::move(own)),
      own_name_(std::move(own_name)) {}

SpoolClaim::~SpoolClaim() = default;

std::string SpoolClaim::SpoolPath(const std::string& name) const {
  return ctx_.paths.data_dir + name;
}

SpoolClaim::Take SpoolClaim::TakeFile(const std::string& name) {
  base::Status s =
      ctx_.env->RenameAt(spool_.get(), name, own_.get(), name, /*replace=*/false, SpoolPath(name));
  if (s.ok()) return Take::kTaken;
  if (s.IsNotFound()) return Take::kGone;
  ctx_.Log(StrCat("Error while taking the json file : ", SpoolPath(name), ", err: ", s.message()));
  return Take::kFailed;
}

base::Result<env::OpenedFile> SpoolClaim::Open(const std::string& name) {
  return ctx_.env->OpenRegularFileAt(own_.get(), name, SpoolPath(name));
}

base::Result<env::FileStamp> SpoolClaim::Stat(const std::string& name) {
  return ctx_.env->StatAt(own_.get(), name, SpoolPath(name));
}

bool SpoolClaim::PutBack(const std::string& name) {
  return MoveBack(ctx_, own_.get(), spool_.get(), name, SpoolPath(name));
}

SpoolClaim::Removal SpoolClaim::Remove(const std::string& name, const env::FileStamp& read) {
  base::Result<env::FileStamp> now = Stat(name);
  if (!now.ok()) {
    if (now.status().IsNotFound()) return Removal::kRemoved;  // nothing left
    ctx_.Log(StrCat("Error while removing the json file : ", SpoolPath(name),
                    ", err: ", now.status().message()));
    PutBack(name);
    return Removal::kFailed;
  }
  if (!read.Unchanged(*now)) {
    ctx_.Log(StrCat("Telemetry file ", SpoolPath(name),
                    " changed after it was read: left for the next collection"));
    PutBack(name);
    return Removal::kChanged;
  }
  base::Status s = ctx_.env->RemoveAt(own_.get(), name, /*dir=*/false, SpoolPath(name));
  if (!s.ok()) {
    ctx_.Log(
        StrCat("Error while removing the json file : ", SpoolPath(name), ", err: ", s.message()));
    PutBack(name);
    return Removal::kFailed;
  }
  return Removal::kRemoved;
}

void SpoolClaim::Finish() {
  const std::string staging_path = StagingPath(ctx_);
  // Either may still hold something (a file that could not be put back, or
  // another collection's folder): then it stays.
  RemoveFolder(ctx_, staging_.get(), own_name_, StrCat(staging_path, "/", own_name_));
  RemoveFolder(ctx_, spool_.get(), kStagingDirName, staging_path);
}

void RecoverStagedFiles(const telemetry::Context& ctx) {
  const std::string staging_path = StagingPath(ctx);
  // A failure leaves the files where they are, for the next start.
  auto failed = [&ctx](const base::Status& s) {
    ctx.Log(
        StrCat("Error while putting back the telemetry files of an interrupted collection, err: ",
               s.message()));
  };
  // No data directory, or no staging folder in it: nothing to put back.
  base::Result<base::UniqueFd> spool = ctx.env->OpenDir(ctx.paths.data_dir);
  if (!spool.ok()) {
    if (!spool.status().IsNotFound()) failed(spool.status());
    return;
  }
  base::Result<base::UniqueFd> staging =
      ctx.env->OpenDirAt(spool->get(), kStagingDirName, staging_path);
  if (!staging.ok()) {
    if (!staging.status().IsNotFound()) failed(staging.status());
    return;
  }
  base::Result<std::vector<env::DirEntry>> folders =
      ctx.env->ListDirAt(staging->get(), staging_path);
  if (!folders.ok()) {
    failed(folders.status());
    return;
  }
  size_t back = 0;
  for (const env::DirEntry& folder : *folders) {
    const std::string folder_path = StrCat(staging_path, "/", folder.name);
    if (!folder.is_dir) {
      // Not of the agent's making; it goes to the spool like a taken file.
      if (MoveBack(ctx, staging->get(), spool->get(), folder.name, folder_path)) ++back;
      continue;
    }
    base::Result<base::UniqueFd> own = ctx.env->OpenDirAt(staging->get(), folder.name, folder_path);
    if (!own.ok()) {
      failed(own.status());
      continue;
    }
    base::Result<std::vector<env::DirEntry>> files = ctx.env->ListDirAt(own->get(), folder_path);
    if (!files.ok()) {
      failed(files.status());
      continue;
    }
    for (const env::DirEntry& file : *files) {
      if (MoveBack(ctx, own->get(), spool->get(), file.name, StrCat(folder_path, "/", file.name))) {
        ++back;
      }
    }
    RemoveFolder(ctx, staging->get(), folder.name, folder_path);
  }
  RemoveFolder(ctx, spool->get(), kStagingDirName, staging_path);
  if (back > 0) {
    ctx.Log(StrCat("Put back ", back, " telemetry files of an interrupted collection into ",
                   ctx.paths.data_dir));
  }
}

}  // namespace agent
