#ifndef PLATFORM_ENV_ENV_H_
#define PLATFORM_ENV_ENV_H_

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"

namespace env {

// What an entry of a directory is, links not followed.
enum class FileType : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // the entry itself, links not followed
  ino_t inode = 0;
  bool is_dir() const { return type == FileType::kDirectory; }
};

// A file as fstat/lstat saw it at one moment: which file it is, and its
// size and times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t owner = 0;
  off_t size = 0;
  timespec modified{};  // mtime
  timespec changed{};   // ctime: also moves on a rename, chmod or link

  bool is_regular() const;
  bool is_dir() const;
  // The same file with the same content as far as the system tells: same
  // device, inode, size, modification and change time. A write, a
  // truncation, a rename or a replacement by another file changes one.
  bool Unchanged(const FileStamp& later) const;
};

// A regular file opened for reading, with what fstat said right after.
struct OpenedFile {
  base::UniqueFd fd;
  FileStamp stamp;
};

struct ProgramResult {
  int exit_status = 0;     // 0..255 when the program exited; 128+N when killed by signal N
  std::string output;      // all of its standard output (up to the kill, if killed)
  bool timed_out = false;  // killed, with its process group, when its time ran out
};

// The seam between the agent and the system: files, clocks, sleeping,
// programs and signals. The real one is RealEnv(); tests wrap it to root
// files in a temporary directory and replace clocks, sleeps and programs.
// Every method is safe to call from several threads at once.
class Env {
 public:
  virtual ~Env() = default;

  // The whole content of a file. Errors read "open <path>: <reason>" or
  // "read <path>: <reason>"; a missing file gives a NotFound status.
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;

  // Replaces the whole content of `path` so that a reader, a crash or a full
  // disk sees either the old or the new content, never a mix: the data goes
  // to a temporary file in the same directory, is flushed to disk and renamed
  // over. A new file gets `new_file_mode` less the umask; an existing file
  // keeps its permission bits and owner.
  virtual base::Status ReplaceFile(const std::string& path, std::string_view data,
                                   mode_t new_file_mode) = 0;

  // Deletes the temporary files that replacements of `path` cut short by a
  // crash or a kill left beside it (ReplaceFile's own, by their names);
  // says how many. Call only where no replacement of `path` can be under
  // way; a missing directory holds none ("open <dir>: <reason>" or
  // "remove <file>: <reason>" on failure).
  virtual base::Result<int> RemoveLeftoverTemporaries(const std::string& path) = 0;

  // Opens `path` for reading and writing in append mode, creating it with
  // `mode` less the umask. The directory is not created.
  virtual base::Result<base::UniqueFd> OpenForAppend(const std::string& path, mode_t mode) = 0;

  // Creates the directory `path` with exactly `mode` (the umask does not
  // apply) when it is missing; an existing one is left as it is. Parents
  // are not created ("mkdir <path>: <reason>" on failure).
  virtual base::Status MakeDirectory(const std::string& path, mode_t mode) = 0;

  // Opens `path` for reading and writing, creating it with `mode` less the
  // umask, and takes an exclusive advisory lock on it (flock) without
  // waiting. The lock lasts while the returned descriptor is open; programs
  // started later do not inherit it. When another open file holds the lock
  // the result is OK with an invalid descriptor; errors read "open <path>:
  // <reason>" or "lock <path>: <reason>".
  virtual base::Result<base::UniqueFd> TryLockFile(const std::string& path, mode_t mode) = 0;

  // Replaces the whole content of the open file `fd` (named `path` in
  // errors) with `data`, in place.
  virtual base::Status RewriteOpenFile(const base::UniqueFd& fd, const std::string& path,
                                       std::string_view data) = 0;

  // This process's id.
  virtual int ProcessId() = 0;

  // Tells the service manager about the service's state ("READY=1",
  // "STATUS=...", "STOPPING=1": sd_notify's assignments, one per line).
  // Does nothing when the manager did not ask for it (no NOTIFY_SOCKET);
  // a failure to send is ignored: the service works the same without.
  virtual void NotifyServiceManager(std::string_view state) = 0;

  // Files named relative to an open directory (the *At calls): a directory
  // that is renamed or replaced meanwhile cannot redirect them, and a long
  // path is not walked again for every file. `shown` is the path the error
  // texts name ("rename /var/spool/x: file exists").

  // Opens a directory to name files relative to it.
  virtual base::Result<base::UniqueFd> OpenDir(const std::string& path) = 0;
  // Opens the subdirectory `name` of `dirfd`; a symbolic link there fails
  // ("open <shown>: not a directory" or "too many levels of symbolic links").
  virtual base::Result<base::UniqueFd> OpenDirAt(int dirfd, const std::string& name,
                                                 const std::string& shown) = 0;
  // Makes the directory `name` in `dirfd` with `mode` less the umask; one
  // that exists already fails with code kAlreadyExists.
  virtual base::Status MakeDirAt(int dirfd, const std::string& name, mode_t mode,
                                 const std::string& shown) = 0;
  // The one way to list a directory: the entries of the open directory
  // `dirfd` (from its start, whatever was read of it) in the order the
  // system yields them, without "." and "..", types taken without following
  // links, handed to `each` one at a time until it returns false: a long
  // listing is never held whole, and `each` may keep the entry's name (move
  // it out). Entries that vanish while listed are skipped; a failure
  // part-way ends the listing. Fails only when the directory cannot be read
  // from its start ("open <shown>: <reason>").
  virtual base::Status ScanDirAt(int dirfd, const std::string& shown,
                                 const std::function<bool(DirEntry&)>& each) = 0;
  // The entry `name` of `dirfd` itself, a link not followed; "" for the
  // directory `dirfd`.
  virtual base::Result<FileStamp> StatAt(int dirfd, const std::string& name,
                                         const std::string& shown) = 0;
  // Renames `from` in `from_dirfd` to `to` in `to_dirfd`. With `replace`
  // false an entry named `to` is never replaced: the rename then fails with
  // code kAlreadyExists and nothing moves.
  virtual base::Status RenameAt(int from_dirfd, const std::string& from, int to_dirfd,
                                const std::string& to, bool replace, const std::string& shown) = 0;
  // Opens `name` in `dirfd` for reading, for files that others drop into a
  // spool directory: a symbolic link is not followed and opening never
  // blocks (a FIFO); anything but a regular file fails with code
  // kNotRegularFile. Says what fstat saw. The entry's type is looked at
  // before the open: a device node, socket or FIFO is never opened.
  virtual base::Result<OpenedFile> OpenRegularFileAt(int dirfd, const std::string& name,
                                                     const std::string& shown) = 0;
  // Reads from `fd` into `buf` until its end or `size` bytes; returns how
  // many ("read <shown>: ..." on failure). The caller's buffer need not be
  // initialised: a large file is not written twice.
  virtual base::Result<size_t> ReadUpTo(int fd, char* buf, size_t size,
                                        const std::string& shown) = 0;
  // Deletes the entry `name` of `dirfd`: a file, or with `dir` an empty
  // directory ("remove <shown>: <reason>").
  virtual base::Status RemoveAt(int dirfd, const std::string& name, bool dir,
                                const std::string& shown) = 0;

  // The user the process acts as (its effective user id): the owner of
  // what it creates.
  virtual uid_t UserId() = 0;

  // Fills `buf` from the kernel's cryptographic random source.
  virtual base::Status RandomBytes(void* buf, size_t len) = 0;

  // Wall-clock time, for log lines and documents.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // The time a file changed now would be stamped with: file systems take
  // it from the kernel's coarse wall clock, which moves once a tick and
  // lags Now() by a tick or more (much more in a virtual machine whose
  // timekeeping CPU is held up).
  virtual std::chrono::system_clock::time_point FileClockNow() = 0;
  // Monotonic time elapsed since the process (or the fake) started.
  virtual std::chrono::nanoseconds SinceStart() = 0;
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;

  // Runs the program at `path` (no shell, no search path) with the single
  // argument `arg`, `input` on its standard input, standard error to the null
  // device, in a process group of its own, and waits for it, feeding its
  // input and draining its output at the same time. When it has not ended
  // and closed its output within `limit`, the whole process group is killed
  // (SIGKILL: the program and every child it left behind) and the result
  // says timed_out. Fails when it cannot be started.
  virtual base::Result<ProgramResult> RunProgram(const std::string& path, const std::string& arg,
                                                 std::string_view input,
                                                 std::chrono::nanoseconds limit) = 0;

  // Subscribes to SIGINT and SIGTERM and blocks until the first of them
  // arrives; later ones are absorbed. Before the first call both signals
  // keep their default effect.
  virtual void WaitForSignal() = 0;
};

// The steps of a ReplaceFile, for a test seam that fails or stops the
// process between them: making the temporary file, writing it, flushing it
// to disk, renaming it over the file.
enum class ReplaceStep { kCreate, kWrite, kSync, kRename };
// Asked before each step; a step it fails fails the replacement as the step
// itself would (the temporary file removed), with its status.
using ReplaceGate = std::function<base::Status(ReplaceStep step)>;
// The real ReplaceFile, with `gate` (which may be empty) before each step.
base::Status ReplaceFileGated(const std::string& path, std::string_view data, mode_t new_file_mode,
                              const ReplaceGate& gate);

// The process-wide real environment. Never destroyed. Its first use also
// ignores SIGPIPE and raises the descriptor limit (RaiseOpenFileLimit).
Env& RealEnv();

// Raises this process's soft limit on open descriptors to its hard limit:
// every connection to the RPC endpoint holds one, and service managers
// start daemons with a soft limit (often 1024) far below the hard one.
void RaiseOpenFileLimit();

}  // namespace env

#endif  // PLATFORM_ENV_ENV_H_
