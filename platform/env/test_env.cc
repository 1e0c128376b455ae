/*
 * Backs the Env interface for tests: file work goes to the real disk through RealEnv(), while
 * clocks, sleeps, programs, service messages and the signal wait are simulated in memory. File
 * operations and RandomBytes first pass through Enter, which counts and traces the call and may
 * inject a fault; on OK the real call follows. One mutex, mu_, guards the whole mutable state, and
 * getters return copies, so a test thread can inspect the object while other threads use it. Test
 * hooks are copied under the lock but run after it is released, so they may call back into the
 * same object.
 */
#include "platform/env/test_env.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace env {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

// `parent` has to exist already, because mkdtemp creates only the last path component.
TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/agenttest.XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer:
  // "/tmp/agenttest.XXXXXX" may become "/tmp/agenttest.a1B2c3". The result points into tmpl, which
  // is why path_ takes a copy.
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? made : "/tmp/agenttest.failed";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing, which matters in a
  // destructor. A directory the test already removed is no error.
  std::filesystem::remove_all(path_, ec);
}

// These names start the trace lines, so tests that compare traces depend on the exact text. The
// later steps of a replacement carry a dotted suffix to tell them from its first step.
std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kReadFile: return "ReadFile";
    case FileOp::kReplaceFile: return "ReplaceFile";
    case FileOp::kReplaceWrite: return "ReplaceFile.write";
    case FileOp::kReplaceSync: return "ReplaceFile.sync";
    case FileOp::kReplaceRename: return "ReplaceFile.rename";
    case FileOp::kRemoveLeftoverTemporaries: return "RemoveLeftoverTemporaries";
    case FileOp::kOpenForAppend: return "OpenForAppend";
    case FileOp::kMakeDirectory: return "MakeDirectory";
    case FileOp::kTryLockFile: return "TryLockFile";
    case FileOp::kRewriteOpenFile: return "RewriteOpenFile";
    case FileOp::kOpenDir: return "OpenDir";
    case FileOp::kOpenDirAt: return "OpenDirAt";
    case FileOp::kMakeDirAt: return "MakeDirAt";
    case FileOp::kStatAt: return "StatAt";
    case FileOp::kRenameAt: return "RenameAt";
    case FileOp::kOpenRegularFileAt: return "OpenRegularFileAt";
    case FileOp::kReadUpTo: return "ReadUpTo";
    case FileOp::kRemoveAt: return "RemoveAt";
    case FileOp::kScanDirAt: return "ScanDirAt";
    case FileOp::kRandomBytes: return "RandomBytes";
  }
  return "?";
}

// The wall clock starts at 2024-03-01 12:00 UTC and since_start_ at zero, so times in tests don't
// depend on when they run.
TestEnv::TestEnv()
    : now_(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{12}) {}

// Resetting fault_seen_ makes nth relative to this call, whatever ran before. The counters behind
// file_ops() are separate and keep their values.
void TestEnv::SetFault(const FileFault& fault) {
  base::MutexLock l(&mu_);
  fault_ = fault;
  fault_seen_ = 0;
  fault_hit_ = false;
}

// Stays false for a `kill` fault, since the process ends before the flag is set, and for failures
// caused by FailReplaceFile or FailRandom.
bool TestEnv::fault_hit() const {
  base::MutexLock l(&mu_);
  return fault_hit_;
}

size_t TestEnv::file_ops() const {
  base::MutexLock l(&mu_);
  size_t all = 0;
  for (size_t n : op_counts_) all += n;
  return all;
}

size_t TestEnv::file_ops(FileOp kind) const {
  base::MutexLock l(&mu_);
  return op_counts_[static_cast<size_t>(kind)];
}

std::vector<std::string> TestEnv::file_op_trace() const {
  base::MutexLock l(&mu_);
  return op_trace_;
}

// Leaves a pending fault and its progress alone: with nth = 3 and two matching operations seen,
// the next match still fails after a reset.
void TestEnv::ResetFileOps() {
  base::MutexLock l(&mu_);
  op_counts_.fill(0);
  op_trace_.clear();
}

// Counting, tracing and the fault decision happen under one lock, so concurrent callers get
// distinct positions and just one of them can be the n-th. An operation that is about to fail is
// counted and traced too.
base::Status TestEnv::Enter(FileOp op, std::string_view verb, const std::string& shown) {
  base::MutexLock l(&mu_);
  ++op_counts_[static_cast<size_t>(op)];
  if (op_trace_.size() < kMaxTrace) op_trace_.push_back(std::string(FileOpName(op)) + " " + shown);
  // Operations of another kind return before fault_seen_ moves, so they don't use up the count.
  if (fault_.nth == 0 || (fault_.kind.has_value() && *fault_.kind != op)) return base::Status::Ok();
  // Equality makes the fault fire once. With kind = kRenameAt and nth = 2, the first rename gives
  // 1 and passes, the second gives 2 and fails, and the third gives 3 and passes again.
  if (++fault_seen_ != fault_.nth) return base::Status::Ok();
  if (fault_.kill) {
    // Dies here, as a crash or `kill -9` would, before the operation.
    ::kill(::getpid(), SIGKILL);
    // Keeps this thread from returning into the operation should the signal not have taken effect
    // yet.
    for (;;) ::pause();
  }
  fault_hit_ = true;
  if (op == FileOp::kRandomBytes) {
    return base::Status::Error("read /dev/urandom: " + base::ErrnoText(fault_.error));
  }
  return base::Status::FromErrno(verb, shown, fault_.error);
}

// Replies queue up per `arg`; RunProgram takes them in the order they were added.
void TestEnv::ScriptProgram(const std::string& arg, base::Result<ProgramResult> reply) {
  base::MutexLock l(&mu_);
  programs_[arg].push_back(std::move(reply));
}

std::vector<std::string> TestEnv::program_calls() const {
  base::MutexLock l(&mu_);
  return program_calls_;
}

std::vector<std::chrono::nanoseconds> TestEnv::program_limits() const {
  base::MutexLock l(&mu_);
  return program_limits_;
}

std::vector<std::string> TestEnv::opened_for_append() const {
  base::MutexLock l(&mu_);
  return opened_for_append_;
}

std::vector<std::chrono::nanoseconds> TestEnv::sleeps() const {
  base::MutexLock l(&mu_);
  return sleeps_;
}

// Moves the wall clock alone. since_start_ keeps its value, so a test can make the two clocks
// disagree, as after a change of the system time.
void TestEnv::SetNow(std::chrono::system_clock::time_point t) {
  base::MutexLock l(&mu_);
  now_ = t;
}

void TestEnv::SetSinceStart(std::chrono::nanoseconds d) {
  base::MutexLock l(&mu_);
  since_start_ = d;
}

void TestEnv::OnSleep(std::function<void(std::chrono::nanoseconds)> hook) {
  base::MutexLock l(&mu_);
  sleep_hook_ = std::move(hook);
}

void TestEnv::OnReplaceFile(std::function<void(const std::string&)> hook) {
  base::MutexLock l(&mu_);
  replace_hook_ = std::move(hook);
}

void TestEnv::RaiseSignal() {
  {
    base::MutexLock l(&mu_);
    signaled_ = true;
  }
  // Notifying after the lock is released spares the woken thread from blocking on mu_ straight
  // away.
  cv_.NotifyAll();
}

bool TestEnv::waited_for_signal() const {
  base::MutexLock l(&mu_);
  return waited_;
}

// The pattern the file methods share: a status from Enter that isn't OK is returned at once, and
// the disk stays untouched.
base::Result<std::string> TestEnv::ReadFile(const std::string& path) {
  if (base::Status s = Enter(FileOp::kReadFile, "open", path); !s.ok()) return s;
  return RealEnv().ReadFile(path);
}

// The gate callback runs Enter once per step, so a single replacement can add several operations
// to the count, and a fault can hit between creating the temporary file and renaming it.
base::Status TestEnv::ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::function<void(const std::string&)> hook;
  {
    base::MutexLock l(&mu_);
    // Taken once up front: a hook installed while this replacement runs applies from the next call
    // on.
    hook = replace_hook_;
  }
  // Each step counts (and may fail, or end the process) on its own.
  return ReplaceFileGated(path, data, mode, [&](ReplaceStep step) {
    switch (step) {
      case ReplaceStep::kCreate: {
        if (base::Status s = Enter(FileOp::kReplaceFile, "open", path); !s.ok()) return s;
        {
          base::MutexLock l(&mu_);
          // Checked after Enter, so the attempt is still counted; the hook below is not run for
          // it.
          if (!fail_replace_.empty()) return base::Status::Error(fail_replace_);
        }
        if (hook) hook(path);
        return base::Status::Ok();
      }
      case ReplaceStep::kWrite: return Enter(FileOp::kReplaceWrite, "write", path);
      case ReplaceStep::kSync: return Enter(FileOp::kReplaceSync, "sync", path);
      case ReplaceStep::kRename: return Enter(FileOp::kReplaceRename, "rename", path);
    }
    return base::Status::Ok();
  });
}

base::Result<int> TestEnv::RemoveLeftoverTemporaries(const std::string& path) {
  if (base::Status s = Enter(FileOp::kRemoveLeftoverTemporaries, "remove", path); !s.ok()) return s;
  return RealEnv().RemoveLeftoverTemporaries(path);
}

base::Result<base::UniqueFd> TestEnv::OpenForAppend(const std::string& path, mode_t mode) {
  if (base::Status s = Enter(FileOp::kOpenForAppend, "open", path); !s.ok()) return s;
  {
    base::MutexLock l(&mu_);
    // Recorded after Enter and before the real open: an injected fault leaves no entry, while an
    // open that the disk refuses does.
    opened_for_append_.push_back(path);
  }
  return RealEnv().OpenForAppend(path, mode);
}

base::Status TestEnv::MakeDirectory(const std::string& path, mode_t mode) {
  if (base::Status s = Enter(FileOp::kMakeDirectory, "mkdir", path); !s.ok()) return s;
  return RealEnv().MakeDirectory(path, mode);
}

base::Result<base::UniqueFd> TestEnv::TryLockFile(const std::string& path, mode_t mode) {
  if (base::Status s = Enter(FileOp::kTryLockFile, "open", path); !s.ok()) return s;
  return RealEnv().TryLockFile(path, mode);
}

base::Status TestEnv::RewriteOpenFile(const base::UniqueFd& fd, const std::string& path,
                                      std::string_view data) {
  if (base::Status s = Enter(FileOp::kRewriteOpenFile, "write", path); !s.ok()) return s;
  return RealEnv().RewriteOpenFile(fd, path, data);
}

int TestEnv::ProcessId() {
  base::MutexLock l(&mu_);
  return pid_;
}

void TestEnv::SetProcessId(int pid) {
  base::MutexLock l(&mu_);
  pid_ = pid;
}

void TestEnv::NotifyServiceManager(std::string_view state) {
  base::MutexLock l(&mu_);
  notifications_.emplace_back(state);
}

std::vector<std::string> TestEnv::notifications() const {
  base::MutexLock l(&mu_);
  return notifications_;
}

base::Result<base::UniqueFd> TestEnv::OpenDir(const std::string& path) {
  if (base::Status s = Enter(FileOp::kOpenDir, "open", path); !s.ok()) return s;
  return RealEnv().OpenDir(path);
}

// `dirfd` and `name` pick the directory for the real call; `shown` is the text that goes into the
// trace and the injected error.
base::Result<base::UniqueFd> TestEnv::OpenDirAt(int dirfd, const std::string& name,
                                                const std::string& shown) {
  if (base::Status s = Enter(FileOp::kOpenDirAt, "open", shown); !s.ok()) return s;
  return RealEnv().OpenDirAt(dirfd, name, shown);
}

base::Status TestEnv::MakeDirAt(int dirfd, const std::string& name, mode_t mode,
                                const std::string& shown) {
  if (base::Status s = Enter(FileOp::kMakeDirAt, "mkdir", shown); !s.ok()) return s;
  return RealEnv().MakeDirAt(dirfd, name, mode, shown);
}

// A fault comes before the scan starts, so `each` is then not called for a single entry.
base::Status TestEnv::ScanDirAt(int dirfd, const std::string& shown,
                                const std::function<bool(DirEntry&)>& each) {
  if (base::Status s = Enter(FileOp::kScanDirAt, "open", shown); !s.ok()) return s;
  return RealEnv().ScanDirAt(dirfd, shown, each);
}

base::Result<FileStamp> TestEnv::StatAt(int dirfd, const std::string& name,
                                        const std::string& shown) {
  if (base::Status s = Enter(FileOp::kStatAt, "stat", shown); !s.ok()) return s;
  return RealEnv().StatAt(dirfd, name, shown);
}

// One rename is one operation, traced under `shown` alone, not under both names.
base::Status TestEnv::RenameAt(int from_dirfd, const std::string& from, int to_dirfd,
                               const std::string& to, bool replace, const std::string& shown) {
  if (base::Status s = Enter(FileOp::kRenameAt, "rename", shown); !s.ok()) return s;
  return RealEnv().RenameAt(from_dirfd, from, to_dirfd, to, replace, shown);
}

base::Result<OpenedFile> TestEnv::OpenRegularFileAt(int dirfd, const std::string& name,
                                                    const std::string& shown) {
  if (base::Status s = Enter(FileOp::kOpenRegularFileAt, "open", shown); !s.ok()) return s;
  return RealEnv().OpenRegularFileAt(dirfd, name, shown);
}

base::Result<size_t> TestEnv::ReadUpTo(int fd, char* buf, size_t size, const std::string& shown) {
  if (base::Status s = Enter(FileOp::kReadUpTo, "read", shown); !s.ok()) return s;
  return RealEnv().ReadUpTo(fd, buf, size, shown);
}

base::Status TestEnv::RemoveAt(int dirfd, const std::string& name, bool dir,
                               const std::string& shown) {
  if (base::Status s = Enter(FileOp::kRemoveAt, "remove", shown); !s.ok()) return s;
  return RealEnv().RemoveAt(dirfd, name, dir, shown);
}

// Bypasses Enter, so it is neither counted nor open to faults.
uid_t TestEnv::UserId() { return RealEnv().UserId(); }

base::Status TestEnv::RandomBytes(void* buf, size_t len) {
  if (base::Status s = Enter(FileOp::kRandomBytes, "read", "/dev/urandom"); !s.ok()) return s;
  {
    base::MutexLock l(&mu_);
    if (!fail_random_.empty()) return base::Status::Error(fail_random_);
  }
  // Without a fault the bytes are really random, so tests can't expect fixed values.
  return RealEnv().RandomBytes(buf, len);
}

std::chrono::system_clock::time_point TestEnv::Now() {
  base::MutexLock l(&mu_);
  return now_;
}

// Follows SetNow and SleepFor through Now(), whereas files on disk still get their timestamps from
// the kernel.
std::chrono::system_clock::time_point TestEnv::FileClockNow() { return Now(); }

std::chrono::nanoseconds TestEnv::SinceStart() {
  base::MutexLock l(&mu_);
  return since_start_;
}

// Returns without waiting and moves both clocks forward by the duration, so code that sleeps until
// a deadline sees it arrive.
void TestEnv::SleepFor(std::chrono::nanoseconds duration) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    base::MutexLock l(&mu_);
    sleeps_.push_back(duration);
    // The cast truncates to the tick of system_clock. Where that is a microsecond, a sleep of 1500
    // ns adds 1 µs here but the full 1500 ns to since_start_.
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    since_start_ += duration;
    hook = sleep_hook_;
  }
  // Runs after the clocks have moved, so a hook that calls Now() sees the time at the end of the
  // sleep.
  if (hook) hook(duration);
}

// Replies are looked up by `arg` alone; `path` appears only in the error text and the input is
// ignored.
base::Result<ProgramResult> TestEnv::RunProgram(const std::string& path, const std::string& arg,
                                                std::string_view, std::chrono::nanoseconds limit) {
  base::MutexLock l(&mu_);
  // Both vectors grow together before the lookup, so equal indexes describe the same call, and
  // unscripted calls are listed too.
  program_calls_.push_back(arg);
  program_limits_.push_back(limit);
  auto it = programs_.find(arg);
  if (it == programs_.end() || it->second.empty()) {
    return base::Status::Error("fork/exec " + path + ": no such file or directory");
  }
  // Copied, because the erase below destroys the queued element.
  base::Result<ProgramResult> reply = it->second.front();
  // The last reply stays and repeats: after scripting A and B, four calls return A, B, B, B.
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return reply;
}

void TestEnv::WaitForSignal() {
  base::MutexLock l(&mu_);
  // Set before blocking, so a test can poll waited_for_signal() and then call RaiseSignal.
  // signaled_ is never cleared: a signal raised early isn't lost, and later waits return at once.
  waited_ = true;
  while (!signaled_) cv_.Wait(l);
}

void WriteTestFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the stream, so the content is flushed before the chmod. That call is
    // needed because the umask limits the mode a new file gets.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // For an empty or missing file this inserts nothing and sets failbit on ss; str() still returns
  // "", so the caller can't tell the two apart.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace env
