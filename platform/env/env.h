#ifndef PLATFORM_ENV_ENV_H_
#define PLATFORM_ENV_ENV_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"

namespace env {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself, links not followed
};

// Which file a path or a descriptor stands for: two equal ids are one file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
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

  // Like ReadFile, for files that others drop into a spool directory: a
  // symbolic link is not followed and opening never blocks (a FIFO). Anything
  // but a regular file fails with code kNotRegularFile and is not read.
  virtual base::Result<std::string> ReadRegularFile(const std::string& path) = 0;

  // Replaces the whole content of `path` so that a reader, a crash or a full
  // disk sees either the old or the new content, never a mix: the data goes
  // to a temporary file in the same directory, is flushed to disk and renamed
  // over. A new file gets `new_file_mode` less the umask; an existing file
  // keeps its permission bits and owner.
  virtual base::Status ReplaceFile(const std::string& path, std::string_view data,
                                   mode_t new_file_mode) = 0;

  // Opens `path` for reading and writing in append mode, creating it with
  // `mode` less the umask. The directory is not created.
  virtual base::Result<base::UniqueFd> OpenForAppend(const std::string& path, mode_t mode) = 0;

  // Which file `path` names now, links followed: one stat. Errors read
  // "stat <path>: <reason>"; a missing file gives a NotFound status.
  virtual base::Result<FileId> IdentifyFile(const std::string& path) = 0;

  // The entries of a directory in the order the system yields them, without
  // "." and "..", types taken without following links; entries that vanish
  // while listed are skipped. Fails only when the directory cannot be opened
  // ("open <path>: <reason>").
  virtual base::Result<std::vector<DirEntry>> ListDir(const std::string& path) = 0;

  // Deletes a file ("remove <path>: <reason>" on failure).
  virtual base::Status RemoveFile(const std::string& path) = 0;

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

  // Fills `buf` from the kernel's cryptographic random source.
  virtual base::Status RandomBytes(void* buf, size_t len) = 0;

  // Wall-clock time, for log lines and documents.
  virtual std::chrono::system_clock::time_point Now() = 0;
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

// The process-wide real environment. Never destroyed. Its first use also
// ignores SIGPIPE and raises the descriptor limit (RaiseOpenFileLimit).
Env& RealEnv();

// Raises this process's soft limit on open descriptors to its hard limit:
// every connection to the RPC endpoint holds one, and service managers
// start daemons with a soft limit (often 1024) far below the hard one.
void RaiseOpenFileLimit();

}  // namespace env

#endif  // PLATFORM_ENV_ENV_H_
