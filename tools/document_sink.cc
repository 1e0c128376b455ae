/*
 * Writes a document to standard output, a regular file, or a FIFO or character device, and can
 * save a separate rescue copy. Open settles the kind of target and refuses unsuitable ones before
 * any of the document is written; the pieces then go through Append, and Finish gives the verdict
 * on them all. A regular file is built under a temporary name beside the target and renamed over
 * it in Finish, so a failure before that leaves the old file as it was. SaveRescueFile shares no
 * state with a sink, so it can run on another thread while the sink is blocked in a write.
 */
#include "tools/document_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "platform/base/str_util.h"
#include "telemetry/common/rescue_files.h"

namespace ctl {

namespace {

using base::Status;

// Mode of a new document file, less the umask, as for a shell redirection.
constexpr mode_t kNewFileMode = 0666;

// 1,048,576 bytes: a piece of 2.5 MiB goes out as two full slices and a half one, with the stop
// flag read before each.
constexpr size_t kRescueSliceBytes = 1 << 20;

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result can always be opened as a
// folder.
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a new or renamed entry in the folder last through a crash. Errors are ignored, since the
// file itself is already complete and synced by then.
void SyncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// What a path that is not a regular file is, for messages.
const char* TypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A file made beside `path` with a unique name, mode 0600; fails as the
// document's own file would.
base::Result<base::UniqueFd> MakeTempBeside(const std::string& path, std::string* temp_path) {
  std::string name = path + ".tmpXXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("create", path, errno);
  *temp_path = std::move(name);
  return base::UniqueFd(fd);
}

// Loops because write() may take only part: if 4 of 10 bytes go out, the next round offers the
// other 6. Empty input succeeds without a call to write().
Status WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor inherited in non-blocking mode: wait for the reader.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // A write that returns 0 sets no errno, so it is reported as EIO instead of being tried
    // forever.
    return Status::FromErrno("write", name, n < 0 ? errno : EIO);
  }
  return Status::Ok();
}

// The checks for a file that will be replaced whole (or made): it may be
// written, and a file can be made in its folder.
Status CheckReplaceable(const std::string& path, bool exists) {
  // The rename needs rights on the folder only, so without this check a read-only file would be
  // replaced.
  if (exists && ::access(path.c_str(), W_OK) != 0) {
    return Status::Error(base::StrCat(path, " is not writable (", base::ErrnoText(errno), ")"));
  }
  std::string probe;
  // Making a real file and removing it tests the folder in the same way as the later write will.
  base::Result<base::UniqueFd> fd = MakeTempBeside(path, &probe);
  if (!fd.ok()) return fd.status();
  ::unlink(probe.c_str());
  return Status::Ok();
}

}  // namespace

DocumentSink::DocumentSink(Kind kind, std::string name, const SinkOptions& options)
    : kind_(kind), name_(std::move(name)), stdout_fd_(options.stdout_fd) {}

// A sink dropped before Finish has succeeded leaves no temporary file. After the rename temp_path_
// is empty, so nothing is removed.
DocumentSink::~DocumentSink() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

base::Result<std::unique_ptr<DocumentSink>> DocumentSink::Open(const SinkOptions& options) {
  if (options.path.empty() || options.path == "-") {
    int flags = ::fcntl(options.stdout_fd, F_GETFL);
    if (flags < 0) return Status::Error("standard output is closed");
    // O_RDONLY is not a bit that can be tested alone, so the access mode is masked out and
    // compared.
    if ((flags & O_ACCMODE) == O_RDONLY) {
      return Status::Error("standard output is closed or read-only");
    }
    return std::unique_ptr<DocumentSink>(
        new DocumentSink(Kind::kStandardOutput, "standard output", options));
  }

  const std::string& path = options.path;
  std::string target = path;  // a link's target, with --write-through
  struct stat st;
  // lstat() looks at the link itself; stat() would follow it and the link would go unnoticed.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  // ENOENT alone means a new file can be made; other errors leave it unknown what is there.
  if (!exists && errno != ENOENT) return Status::FromErrno("stat", path, errno);
  if (exists && S_ISLNK(st.st_mode)) {
    if (!options.write_through) {
      return Status::Error(base::StrCat(
          path, " is a symbolic link (--write-through replaces the file it points to)"));
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      if (errno == ENOENT) {
        return Status::Error(base::StrCat(path, " is a symbolic link to nothing"));
      }
      return Status::FromErrno("resolve", path, errno);
    }
    target = resolved;
    // From here `st` describes the link's target, so the type checks below judge what will really
    // be written.
    if (::stat(target.c_str(), &st) != 0) return Status::FromErrno("stat", target, errno);
  }

  if (!exists || S_ISREG(st.st_mode)) {
    if (Status s = CheckReplaceable(target, exists); !s.ok()) return s;
    std::unique_ptr<DocumentSink> sink(new DocumentSink(Kind::kFile, path, options));
    // Messages keep the path as given, while the writing goes to the resolved target. No
    // descriptor is opened yet: the first WriteToTarget makes the temporary file.
    sink->file_path_ = target;
    return sink;
  }

  const bool special = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  if (!special) {
    // A directory or socket cannot take it; a block device would be
    // overwritten, whatever it holds.
    return Status::Error(base::StrCat(path, " is ", TypeName(st.st_mode)));
  }
  if (!options.write_through) {
    return Status::Error(
        base::StrCat(path, " is ", TypeName(st.st_mode), " (--write-through writes into it)"));
  }
  // Not blocking: a FIFO without a reader fails at once instead of waiting.
  base::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENXIO && S_ISFIFO(st.st_mode)) {
      return Status::Error(base::StrCat("no process reads the FIFO ", path));
    }
    return Status::FromErrno("open", path, errno);
  }
  // The path may have come to name something else between lstat() and open(), so the type is
  // checked again on the descriptor itself.
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !(S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode))) {
    return Status::Error(base::StrCat(path, " changed while it was opened"));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::unique_ptr<DocumentSink> sink(new DocumentSink(Kind::kWriteThrough, path, options));
  sink->fd_ = std::move(fd);
  return sink;
}

// Keeps the first error, since later ones tend to follow from it, and removes the temporary file
// at once. Append then ignores further pieces and Finish returns this error.
void DocumentSink::Fail(Status status) {
  if (failure_.ok()) failure_ = std::move(status);
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
  if (kind_ == Kind::kFile) fd_.Reset();
}

Status DocumentSink::WriteToTarget(std::string_view bytes) {
  switch (kind_) {
    case Kind::kStandardOutput: return WriteAll(stdout_fd_, bytes, name_);
    case Kind::kWriteThrough: return WriteAll(fd_.get(), bytes, name_);
    case Kind::kFile:
      // Made on first use; temp_path_ is set along with fd_, so Fail and the destructor know what
      // to remove.
      if (!fd_.valid()) {
        base::Result<base::UniqueFd> fd = MakeTempBeside(file_path_, &temp_path_);
        if (!fd.ok()) return fd.status();
        fd_ = std::move(fd).value();
      }
      return WriteAll(fd_.get(), bytes, file_path_);
  }
  return Status::Error("unknown target");
}

// Returns nothing: an error is held in failure_ until Finish, so a caller can pass all its pieces
// without checking each.
void DocumentSink::Append(std::string_view piece) {
  if (!failure_.ok()) return;
  if (Status s = WriteToTarget(piece); !s.ok()) Fail(std::move(s));
}

// Call it once, after the last Append. For a file, success means that the data was synced and the
// new file has taken the target's name.
Status DocumentSink::Finish() {
  if (!failure_.ok()) return failure_;
  if (kind_ != Kind::kFile) {
    // Written is not yet stored when a file is behind the descriptor: a
    // full disk may show only when the data goes out.
    const int fd = kind_ == Kind::kStandardOutput ? stdout_fd_ : fd_.get();
    struct stat st;
    // Only a regular file is synced, as after a shell redirection; fsync() fails on a pipe, which
    // would turn a good delivery into an error.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) {
      Fail(Status::FromErrno("sync", name_, errno));
      return failure_;
    }
    // Release() gives up ownership first, so the descriptor is not closed twice. Standard output
    // is not closed here.
    if (kind_ == Kind::kWriteThrough && ::close(fd_.Release()) != 0) {
      Fail(Status::FromErrno("close", name_, errno));
      return failure_;
    }
    return Status::Ok();
  }

  // Without any Append there is no temporary file yet; the empty write makes one, so an empty
  // document still gives an empty file.
  if (!fd_.valid()) {
    if (Status s = WriteToTarget(""); !s.ok()) {
      Fail(std::move(s));
      return failure_;
    }
  }
  struct stat old;
  // The rename puts a new inode in place, so the old file's mode and owner are carried over to it
  // first.
  if (::stat(file_path_.c_str(), &old) == 0) {
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) {
      Fail(Status::FromErrno("chmod", file_path_, errno));
      return failure_;
    }
    // Skipped when nothing would change. Otherwise a failure ends the delivery, so the file does
    // not silently change its owner or group.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
      Fail(Status::FromErrno("chown", file_path_, errno));
      return failure_;
    }
  } else {
    // The umask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // 0600 temporary file becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_.get(), kNewFileMode & ~mask) != 0) {
      Fail(Status::FromErrno("chmod", file_path_, errno));
      return failure_;
    }
  }
  // Must come before the rename: otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(fd_.get()) != 0) {
    Fail(Status::FromErrno("sync", file_path_, errno));
    return failure_;
  }
  if (::close(fd_.Release()) != 0) {
    Fail(Status::FromErrno("close", file_path_, errno));
    return failure_;
  }
  if (::rename(temp_path_.c_str(), file_path_.c_str()) != 0) {
    Fail(Status::FromErrno("rename", file_path_, errno));
    return failure_;
  }
  // The temporary name is gone now, and clearing it keeps the destructor from unlinking it.
  temp_path_.clear();
  SyncDir(DirName(file_path_));
  return Status::Ok();
}

namespace {

// One rescue file in `dir`, named after `stamp`; nothing left behind when
// it fails.
base::Result<std::string> SaveRescueFileIn(const std::string& dir, const char* stamp,
                                           std::span<const std::string_view> pieces,
                                           const std::atomic<bool>& stop) {
  using telemetry::kRescueFilePrefix;
  using telemetry::kRescueFileSuffix;
  using telemetry::kRescuePartialSuffix;
  // mkostemps creates the file exclusively with mode 0600.
  std::string partial = base::StrCat(dir, kRescueFilePrefix, stamp, "-XXXXXX", kRescueFileSuffix,
                                     kRescuePartialSuffix);
  // mkostemps() needs the length of the text after the X's to find them, here both suffixes
  // together.
  const int suffix_length =
      static_cast<int>(kRescueFileSuffix.size() + kRescuePartialSuffix.size());
  base::UniqueFd fd(::mkostemps(partial.data(), suffix_length, O_CLOEXEC));
  if (!fd.valid()) {
    return Status::FromErrno("create", base::StrCat(dir, kRescueFilePrefix, "*", kRescueFileSuffix),
                             errno);
  }
  // The final name is the partial one without its last suffix, so a half-written file never
  // carries it.
  const std::string path = partial.substr(0, partial.size() - kRescuePartialSuffix.size());
  Status s;
  for (std::string_view piece : pieces) {
    // In slices, so that a stop is seen soon.
    while (s.ok() && !piece.empty()) {
      if (stop.load()) s = Status::Error("stopped");
      const std::string_view slice = piece.substr(0, kRescueSliceBytes);
      if (s.ok()) s = WriteAll(fd.get(), slice, path);
      piece.remove_prefix(slice.size());
    }
  }
  if (s.ok() && ::fsync(fd.get()) != 0) s = Status::FromErrno("sync", path, errno);
  if (s.ok() && ::close(fd.Release()) != 0) s = Status::FromErrno("close", path, errno);
  // Looks once more, as the sync may have taken long: a stop seen here keeps the final name from
  // appearing. One set later is missed, and the caller gets a path that it must remove itself.
  if (s.ok() && stop.load()) s = Status::Error("stopped");
  // A link cannot replace a file that took the name meanwhile.
  if (s.ok() && ::link(partial.c_str(), path.c_str()) != 0) {
    s = Status::FromErrno("create", path, errno);
  }
  ::unlink(partial.c_str());
  if (!s.ok()) return s;
  SyncDir(dir);
  return path;
}

}  // namespace

// Tries the folders in order and returns the path of the first copy that is saved whole. `pieces`
// is only read, so each folder gets the full document again from the start.
base::Result<std::string> SaveRescueFile(std::span<const std::string> dirs,
                                         std::span<const std::string_view> pieces,
                                         const std::atomic<bool>& stop) {
  // Stays empty if the local time cannot be had; the random part still makes the name unique.
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  }
  std::string failures;
  for (const std::string& dir : dirs) {
    base::Result<std::string> saved = SaveRescueFileIn(dir, stamp, pieces, stop);
    // After a stop the other folders are not tried, since the copy is no longer wanted.
    if (saved.ok() || stop.load()) return saved;
    base::StrAppend(&failures, failures.empty() ? "" : ", nor ", saved.status().message());
  }
  // Nothing was tried, so there is no error to pass on; otherwise the messages of all folders are
  // joined with ", nor ".
  if (failures.empty()) return Status::Error("no folder for rescue files");
  return Status::Error(failures);
}

}  // namespace ctl
