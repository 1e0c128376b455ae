// The only file that touches the real file system, clocks, sleeping,
// processes and signals.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <systemd/sd-daemon.h>

#include "platform/env/env.h"

namespace env {
namespace {

using base::Result;
using base::Status;
using base::UniqueFd;

// Set during static initialisation, not at the first RealEnv() call, so SinceStart() also counts
// the time before the environment is used.
const auto kProcessStart = std::chrono::steady_clock::now();

// "/etc/a.conf" gives "/etc", "/a" gives "/" and "a.conf" gives ".". The result is never empty, so
// it can be opened as a directory.
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write() may take only part of the data, so the loop goes on with the rest. Empty data succeeds
// without a call.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.mode = st.st_mode;
  s.owner = st.st_uid;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

// Reports a link only for a mode that came from a call which does not follow links.
FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Hands the entries of `dir` to `each` until it returns false, then closes
// `dir`. A failure part-way ends the listing: what was read stands.
void ScanEntries(DIR* opened, const std::function<bool(DirEntry&)>& each) {
  // Owning the stream from the first line means that every way out closes it, also when `each`
  // stops the scan early.
  const std::unique_ptr<DIR, CloseDir> dir(opened);
  // One entry is reused for the whole listing. Since `each` may move the name out, name, type and
  // inode are set again before every call.
  DirEntry entry;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;  // end, or a failure part-way: keep what we have
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    switch (e->d_type) {
      case DT_REG: entry.type = FileType::kRegular; break;
      case DT_DIR: entry.type = FileType::kDirectory; break;
      case DT_LNK: entry.type = FileType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        // Some file systems do not give the type in the listing, so the entry itself is asked.
        // Without AT_SYMLINK_NOFOLLOW a link to a directory would pass for a directory.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // The entry was removed after readdir() returned it. Any other failure ends the listing.
          if (errno == ENOENT) continue;
          return;
        }
        entry.type = TypeOfMode(st.st_mode);
        break;
      }
      default: entry.type = FileType::kOther; break;
    }
    entry.name.assign(name);
    entry.inode = e->d_ino;
    if (!each(entry)) break;
  }
}

// A stream over the open directory `dirfd` from its start, on a descriptor
// of its own (sharing the position), leaving `dirfd` open.
Result<DIR*> StreamFromStart(int dirfd, const std::string& shown) {
  // closedir() also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller's stays usable. The two share one position, which an earlier scan may have left at the
  // end; hence the rewind below.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Status::FromErrno("open", shown, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved first because close() may change errno.
    const int err = errno;
    ::close(copy);
    return Status::FromErrno("open", shown, err);
  }
  ::rewinddir(dir);
  return dir;
}

// Self-pipe that the SIGINT/SIGTERM handler writes to; async-signal-safe.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context and so does no more than write one byte, which wakes the poll() in
// WaitForSignal(). errno is put back so that the interrupted code does not see it change.
void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// ReplaceFile's temporary files: "<name>.tmp" and 16 hexadecimal digits.
constexpr char kTemporaryMark[] = ".tmp";
// Must agree with the %016llx in ReplaceFileGated(), or leftovers would no longer be recognised.
constexpr size_t kTemporaryDigits = 16;

// `prefix` already ends in the mark. For "a.conf.tmp" (10 characters) a name must have 26, the
// last 16 all hexadecimal digits, so "a.conf.tmp.bak" is not taken for a leftover and deleted.
bool IsTemporaryOf(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTemporaryDigits || !name.starts_with(prefix)) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Maps the interface onto system calls, turning a failure into a Status while errno still belongs
// to the failed call. The class has no data members; state that outlives a call, such as the
// signal pipe and the start time, is at namespace scope.
class RealEnvImpl final : public Env {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Status::FromErrno("open", path, errno);
    std::string out;
    struct stat st;
    // The size only saves reallocations. The loop below reads to the real end, so a file that
    // grows meanwhile, or one under /proc that reports size 0, is still read whole.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno("read", path, errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Status ReplaceFile(const std::string& path, std::string_view data,
                     mode_t new_file_mode) override {
    // A null gate lets every step pass.
    return ReplaceFileGated(path, data, new_file_mode, nullptr);
  }

  Result<int> RemoveLeftoverTemporaries(const std::string& path) override {
    const std::string dir = DirName(path);
    // The file's own name: DirName says "." for a bare name and "/" for one
    // at the root, neither followed by the slash its length would skip.
    const std::string prefix = path.substr(path.rfind('/') + 1) + kTemporaryMark;
    DIR* opened = ::opendir(dir.c_str());
    if (opened == nullptr) {
      // The explicit Result<int> gives both branches a common type, to which the Status converts.
      return errno == ENOENT ? Result<int>(0) : Status::FromErrno("open", dir, errno);
    }
    int removed = 0;
    // Carries an error out of the callback, whose return value can only stop the scan.
    Status failed;
    ScanEntries(opened, [&](DirEntry& e) {
      // True means go on with the next entry. unlink() could not remove a directory, so one with a
      // matching name is passed over.
      if (e.is_dir() || !IsTemporaryOf(e.name, prefix)) return true;
      const std::string leftover = dir + "/" + e.name;
      if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
        failed = Status::FromErrno("remove", leftover, errno);
        return false;
      }
      ++removed;
      return true;
    });
    if (!failed.ok()) return failed;
    return removed;
  }

  Result<UniqueFd> OpenForAppend(const std::string& path, mode_t mode) override {
    // With O_APPEND each write goes to the current end of the file, also when another process has
    // added to it since.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (!fd.valid()) return Status::FromErrno("open", path, errno);
    return fd;
  }

  Status MakeDirectory(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) {
      // Returns before the chmod below, which would otherwise change the mode of a directory that
      // was there already.
      if (errno == EEXIST) return Status::Ok();
      return Status::FromErrno("mkdir", path, errno);
    }
    // mkdir applied the umask; the caller asked for these bits exactly.
    if (::chmod(path.c_str(), mode) != 0) return Status::FromErrno("chmod", path, errno);
    return Status::Ok();
  }

  Result<UniqueFd> TryLockFile(const std::string& path, mode_t mode) override {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return Status::FromErrno("open", path, errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // Someone else holding the lock is not an error here, so callers must check valid() as well
      // as ok().
      if (errno == EWOULDBLOCK) return UniqueFd();
      return Status::FromErrno("lock", path, errno);
    }
    return fd;
  }

  Status RewriteOpenFile(const UniqueFd& fd, const std::string& path,
                         std::string_view data) override {
    // Cutting the file first means that shorter data leaves no tail of the old content. Unlike
    // with ReplaceFile(), a reader can see the file empty or half written meanwhile.
    if (::ftruncate(fd.get(), 0) != 0) return Status::FromErrno("truncate", path, errno);
    // ftruncate() does not move the file position. A plain write at an old position of 10 would
    // leave ten zero bytes in front, so the offset is kept here.
    off_t at = 0;
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno("write", path, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
      at += n;
    }
    return Status::Ok();
  }

  Result<UniqueFd> OpenDir(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Status::FromErrno("open", path, errno);
    return fd;
  }

  Result<UniqueFd> OpenDirAt(int dirfd, const std::string& name,
                             const std::string& shown) override {
    // O_NOFOLLOW refuses a link as the entry itself, and O_DIRECTORY refuses anything that is not
    // a directory.
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Status::FromErrno("open", shown, errno);
    return fd;
  }

  Status MakeDirAt(int dirfd, const std::string& name, mode_t mode,
                   const std::string& shown) override {
    if (::mkdirat(dirfd, name.c_str(), mode) != 0) return Status::FromErrno("mkdir", shown, errno);
    return Status::Ok();
  }

  Status ScanDirAt(int dirfd, const std::string& shown,
                   const std::function<bool(DirEntry&)>& each) override {
    Result<DIR*> dir = StreamFromStart(dirfd, shown);
    if (!dir.ok()) return dir.status();
    // Ownership of the stream passes to ScanEntries(), which closes it.
    ScanEntries(*dir, each);
    return Status::Ok();
  }

  Result<FileStamp> StatAt(int dirfd, const std::string& name, const std::string& shown) override {
    struct stat st;
    // An empty name would make fstatat() fail with ENOENT under these flags, so the directory is
    // asked through its own descriptor.
    const int rc = name.empty() ? ::fstat(dirfd, &st)
                                : ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return Status::FromErrno("stat", shown, errno);
    return StampOf(st);
  }

  Status RenameAt(int from_dirfd, const std::string& from, int to_dirfd, const std::string& to,
                  bool replace, const std::string& shown) override {
    if (replace) {
      if (::renameat(from_dirfd, from.c_str(), to_dirfd, to.c_str()) != 0) {
        return Status::FromErrno("rename", shown, errno);
      }
      return Status::Ok();
    }
    // The kernel checks for `to` and renames in one step. Looking first and renaming afterwards
    // would leave a gap in which another process could create `to` and lose it.
    if (::renameat2(from_dirfd, from.c_str(), to_dirfd, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Status::Ok();
    }
    // These two mean that the flag is not supported. Everything else, EEXIST included, is the
    // final answer. Directories cannot be hard-linked, so the fallback below moves only other
    // entries.
    if (errno != EINVAL && errno != ENOSYS) return Status::FromErrno("rename", shown, errno);
    // A file system without the flag: a second name for the file, which
    // fails when `to` is taken, then the first name goes.
    if (::linkat(from_dirfd, from.c_str(), to_dirfd, to.c_str(), 0) != 0) {
      return Status::FromErrno("rename", shown, errno);
    }
    if (::unlinkat(from_dirfd, from.c_str(), 0) != 0) {
      // The old name could not be removed, so the new one is taken back and the file has one name
      // again. errno is saved first because that unlinkat() may change it.
      const int err = errno;
      ::unlinkat(to_dirfd, to.c_str(), 0);
      return Status::FromErrno("rename", shown, err);
    }
    return Status::Ok();
  }

  int ProcessId() override { return static_cast<int>(::getpid()); }

  void NotifyServiceManager(std::string_view state) override {
    // sd_notify returns at once when NOTIFY_SOCKET is unset; it keeps the
    // variable, since the agent tells the manager several times.
    (void)::sd_notify(0, std::string(state).c_str());
  }

  Result<OpenedFile> OpenRegularFileAt(int dirfd, const std::string& name,
                                       const std::string& shown) override {
    // The type first: opening a device node may act on the device.
    struct stat before;
    if (::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      return Status::FromErrno("open", shown, errno);
    }
    if (S_ISLNK(before.st_mode)) {
      return Status::WithCode(Status::Code::kNotRegularFile,
                              "open " + shown + ": is a symbolic link");
    }
    if (!S_ISREG(before.st_mode)) {
      return Status::WithCode(Status::Code::kNotRegularFile,
                              "open " + shown + ": not a regular file");
    }
    OpenedFile file;
    // The entry may have been swapped since the look above. O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    file.fd.Reset(
        ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.fd.valid()) {
      // A link put there after the first look fails here, and is reported just as that look would
      // have done.
      if (errno == ELOOP) {
        return Status::WithCode(Status::Code::kNotRegularFile,
                                "open " + shown + ": is a symbolic link");
      }
      return Status::FromErrno("open", shown, errno);
    }
    struct stat st;
    // Asks the descriptor, not the name: this describes the file that was really opened, so the
    // type check and the stamp hold for what the caller will read.
    if (::fstat(file.fd.get(), &st) != 0) return Status::FromErrno("stat", shown, errno);
    if (!S_ISREG(st.st_mode)) {
      return Status::WithCode(Status::Code::kNotRegularFile,
                              "open " + shown + ": not a regular file");
    }
    file.stamp = StampOf(st);
    return file;
  }

  Result<size_t> ReadUpTo(int fd, char* buf, size_t size, const std::string& shown) override {
    size_t have = 0;
    // One read may return less than asked, so only 0 counts as the end. With room for 10 bytes and
    // a file of 4, the reads give 4 and 0 and the result is 4. A result equal to `size` does not
    // tell whether more follows.
    while (have < size) {
      ssize_t n = ::read(fd, buf + have, size - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno("read", shown, errno);
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    return have;
  }

  Status RemoveAt(int dirfd, const std::string& name, bool dir, const std::string& shown) override {
    // Without AT_REMOVEDIR unlinkat() refuses directories; with it, anything else.
    if (::unlinkat(dirfd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
      return Status::FromErrno("remove", shown, errno);
    }
    return Status::Ok();
  }

  uid_t UserId() override { return ::geteuid(); }

  Status RandomBytes(void* buf, size_t len) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
      // With flags 0 this waits until the kernel's source is initialised. A large request may be
      // cut short by a signal, hence the loop.
      ssize_t n = ::getrandom(p, len, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Error("read /dev/urandom: " + base::ErrnoText(errno));
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return Status::Ok();
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  std::chrono::system_clock::time_point FileClockNow() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    // The sum is in nanoseconds, and the cast brings it to the system clock's own tick.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }

  std::chrono::nanoseconds SinceStart() override {
    return std::chrono::steady_clock::now() - kProcessStart;
  }

  void SleepFor(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

  Result<ProgramResult> RunProgram(const std::string& path, const std::string& arg,
                                   std::string_view input, std::chrono::nanoseconds limit) override;

  void WaitForSignal() override {
    static std::once_flag once;
    std::call_once(once, [] {
      // The pipe comes before the handlers, so OnSignal() never finds it missing. If it cannot be
      // made, the handlers are not installed and the signals keep their default effect.
      if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      // System calls of other code that can be resumed go on after the handler instead of failing
      // with EINTR.
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGINT, &sa, nullptr);
      ::sigaction(SIGTERM, &sa, nullptr);
    });
    if (g_signal_pipe[0] < 0) {
      // No pipe: fall back to waiting for the signal itself.
      ::pause();
      return;
    }
    unsigned char b;
    for (;;) {
      // Block in poll(), not in read(): a handler must run as soon as its
      // signal arrives, also under runtimes that defer handlers to the next
      // call they know to block (ThreadSanitizer does not count read(), and
      // SA_RESTART would put the read straight back to sleep).
      pollfd p{g_signal_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        ::pause();
        return;
      }
      // Takes a single byte. That of a second signal stays in the pipe and would end a later call
      // at once.
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n == 1) return;
      if (n < 0 && errno == EINTR) continue;
      ::pause();
      return;
    }
  }
};

// Works in four stages: start the child and learn whether exec succeeded, exchange data until the
// output closes, wait for the exit, and kill the group if time ran out. Three pipes carry the
// input, the output and a possible exec error.
Result<ProgramResult> RealEnvImpl::RunProgram(const std::string& path, const std::string& arg,
                                              std::string_view input,
                                              std::chrono::nanoseconds limit) {
  // One deadline covers the exchange of data and the wait for the exit together.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of programs that other threads start at the same moment. A
  // stray copy of a write end would hold back the end of file that the reader waits for.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Status::FromErrno("fork/exec", path, errno);
  UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Status::FromErrno("fork/exec", path, errno);
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  // Reports an exec failure from the child: closed on a successful exec.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Status::FromErrno("fork/exec", path, errno);
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  pid_t pid = ::fork();
  if (pid < 0) return Status::FromErrno("fork/exec", path, errno);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. A process group of
    // its own, so that a kill reaches whatever it starts as well.
    ::setpgid(0, 0);
    ::dup2(in_r.get(), 0);
    ::dup2(out_w.get(), 1);
    // If the null device could not be opened, the program keeps our standard error.
    if (devnull.valid()) ::dup2(devnull.get(), 2);
    // The agent may ignore or catch signals; the tool starts with defaults.
    struct sigaction dfl;
    // exec resets caught signals by itself but leaves ignored ones ignored, and RealEnv() ignores
    // SIGPIPE.
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    int err = errno;
    [[maybe_unused]] ssize_t ignored = ::write(err_w.get(), &err, sizeof err);
    ::_exit(127);
  }
  // Also here: the kill below must find the group even if it comes before
  // the child has run at all.
  ::setpgid(pid, pid);
  // The parent must drop its copies of the child's ends. While it held out_w or err_w itself,
  // reading the other side would never reach the end.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  int exec_errno = 0;
  // Blocks until the exec is decided. Success closes the child's end and gives 0 bytes; failure
  // delivers the child's errno as one whole int.
  ssize_t got = ::read(err_r.get(), &exec_errno, sizeof exec_errno);
  if (got == sizeof exec_errno) {
    ::waitpid(pid, nullptr, 0);
    return Status::FromErrno("fork/exec", path, exec_errno);
  }

  // Feed the input and drain the output together, so a program that writes
  // much before reading (or never reads) cannot deadlock with us.
  ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  ProgramResult result;
  size_t fed = 0;
  // With nothing to feed, the program should see the end of its input at once.
  if (input.empty()) in_w.Reset();
  char buf[16 * 1024];
  // The output ends only when the last holder closes it, so a child that the program left behind
  // with it open keeps this loop going until the deadline.
  while (out_r.valid()) {
    // Rounded up: with 0.3 ms left poll() waits 1 ms, where 0 would make the loop spin until the
    // deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    struct pollfd fds[2];
    int n = 0;
    fds[n++] = {out_r.get(), POLLIN, 0};
    // The input is polled only while there is something to feed. Afterwards in_w is closed, and n
    // tells whether fds[1] was filled in.
    if (in_w.valid()) fds[n++] = {in_w.get(), POLLOUT, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above decides
    // POLLERR means that the program closed its input. The write then fails with EPIPE, which
    // closes in_w, and the output is still collected.
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.get(), input.data() + fed, input.size() - fed);
      if (w > 0) fed += static_cast<size_t>(w);
      // EAGAIN and EINTR leave the pipe open for another try. Closing it after the last byte gives
      // the program its end of input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) in_w.Reset();
    }
    // A hang-up can arrive while data is still in the pipe, so reading goes on until read() itself
    // returns 0.
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::read(out_r.get(), buf, sizeof buf);
      if (r > 0) {
        result.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_r.Reset();
      }
    }
  }
  in_w.Reset();
  int wstatus = 0;
  if (!result.timed_out) {
    // The output is closed; the program itself may still run. It gets what
    // is left of its time to end.
    for (;;) {
      // waitpid() has no time limit of its own, so the exit is checked every 5 ms until the
      // deadline.
      pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (result.timed_out) {
    // The group's id stays taken while its leader is unreaped, so this kill
    // cannot reach anyone else.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // A program ended by SIGKILL, signal 9, gives 128 + 9 = 137, which is also what a timeout
  // normally shows.
  if (WIFEXITED(wstatus)) {
    result.exit_status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.exit_status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace

// Writes the data to a new file beside `path`, flushes it and renames it over. Until the rename
// `path` is untouched, and a failure after the temporary file was made goes through `fail`, which
// removes it.
Status ReplaceFileGated(const std::string& path, std::string_view data, mode_t new_file_mode,
                        const ReplaceGate& gate) {
  auto pass = [&gate](ReplaceStep step) { return gate ? gate(step) : Status::Ok(); };
  // Nothing has been made yet, so this returns without the cleanup.
  if (Status s = pass(ReplaceStep::kCreate); !s.ok()) return s;
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;
  const std::string dir = DirName(path);
  std::string tmp;
  UniqueFd fd;
  // One generator per thread needs no lock. The number only makes a clash unlikely; O_EXCL below
  // is what guarantees a new file.
  thread_local std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    char suffix[24];
    // The mark, 16 digits and the final null take 4 + 16 + 1 = 21 of the 24 bytes.
    snprintf(suffix, sizeof suffix, "%s%016llx", kTemporaryMark,
             static_cast<unsigned long long>(rng()));
    // The temporary file shares the directory of `path` because rename() cannot cross file
    // systems.
    tmp = path + suffix;
    // The kernel applies the umask to a newly created file.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode));
    // Only a taken name is worth another try with a new number.
    if (!fd.valid() && errno != EEXIST) return Status::FromErrno("open", path, errno);
  }
  if (!fd.valid()) return Status::FromErrno("open", path, EEXIST);
  // The Status is built before the call, so it holds the errno of the failed step and not one left
  // by the cleanup.
  auto fail = [&](Status s) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return s;
  };
  if (exists) {
    // The mask drops the file type bits: 0100644 becomes 0644. fchmod() ignores the umask, so the
    // old bits come back exactly.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
      return fail(Status::FromErrno("chmod", path, errno));
    // Changing the owner usually needs privileges, so it is tried only when the old file belongs
    // to another user or group.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return fail(Status::FromErrno("chown", path, errno));
    }
  }
  if (Status s = pass(ReplaceStep::kWrite); !s.ok()) return fail(std::move(s));
  if (Status s = WriteAll(fd.get(), data, path); !s.ok()) return fail(std::move(s));
  if (Status s = pass(ReplaceStep::kSync); !s.ok()) return fail(std::move(s));
  // The data must be on disk before the rename. Otherwise a crash could leave the final name on a
  // file whose content never got there.
  if (::fsync(fd.get()) != 0) return fail(Status::FromErrno("sync", path, errno));
  // Some file systems report a failed write only at close, so the result counts. Release() hands
  // the descriptor over, so that it is not closed a second time.
  if (::close(fd.Release()) != 0) return fail(Status::FromErrno("close", path, errno));
  if (Status s = pass(ReplaceStep::kRename); !s.ok()) return fail(std::move(s));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(Status::FromErrno("rename", path, errno));
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushes the directory so that the rename itself lasts through a crash. The new content is
  // already in place, so a failure here is not reported.
  if (dirfd.valid()) ::fsync(dirfd.get());
  return Status::Ok();
}

bool FileStamp::is_regular() const { return S_ISREG(mode); }

bool FileStamp::is_dir() const { return S_ISDIR(mode); }

// Mode and owner are not compared directly, since a chmod or chown moves the change time.
bool FileStamp::Unchanged(const FileStamp& later) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == later.device && inode == later.inode && size == later.size &&
         same(modified, later.modified) && same(changed, later.changed);
}

Env& RealEnv() {
  // The static is initialised once, even when several threads call first. Having no destructor
  // run, it can still be used by code that runs during exit.
  static RealEnvImpl* env = [] {
    // Writes to a closed pipe or socket must fail with EPIPE, not kill the agent.
    ::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();
    return new RealEnvImpl();
  }();
  return *env;
}

void RaiseOpenFileLimit() {
  rlimit limit;
  // Does nothing when the limit cannot be read or is already at its maximum. Raising the soft
  // limit up to the hard one needs no privileges.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace env
