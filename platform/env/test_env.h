#ifndef PLATFORM_ENV_TEST_ENV_H_
#define PLATFORM_ENV_TEST_ENV_H_

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/env/env.h"

namespace env {

// A temporary directory, removed with everything below it on destruction.
class TempDir {
 public:
  // Below the system's temporary directory.
  TempDir();
  // Below `parent`.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file operations of the Env (the random source counts as one), for
// counting them and for faults.
enum class FileOp : uint8_t {
  kReadFile,
  kReplaceFile,  // its first step, making the temporary file; then:
  kReplaceWrite,
  kReplaceSync,
  kReplaceRename,
  kRemoveLeftoverTemporaries,
  kOpenForAppend,
  kMakeDirectory,
  kTryLockFile,
  kRewriteOpenFile,
  kOpenDir,
  kOpenDirAt,
  kMakeDirAt,
  kStatAt,
  kRenameAt,
  kOpenRegularFileAt,
  kReadUpTo,
  kRemoveAt,
  kScanDirAt,
  kRandomBytes,
};
inline constexpr size_t kFileOpKinds = static_cast<size_t>(FileOp::kRandomBytes) + 1;
// "RenameAt", ...: the Env method's name.
std::string_view FileOpName(FileOp op);

// One file operation that fails, or where the process dies.
struct FileFault {
  // The operations counted: one kind, or (none) every file operation.
  std::optional<FileOp> kind;
  // The n-th of them, counted from 1 since the fault was set; 0: none.
  size_t nth = 0;
  // It fails with this errno and does nothing, its error text in the form
  // the real operation gives ("rename <path>: input/output error") ...
  int error = EIO;
  // ... or, with `kill`, the process SIGKILLs itself just before it.
  bool kill = false;
};

// The test seam: real files (tests keep theirs in a TempDir), a fake clock,
// sleeps that return at once and are recorded, scripted programs, and a
// signal wait that a test releases. Every file operation is counted (in all
// and by kind) and traced; a FileFault makes the n-th one fail with a
// chosen errno, or kills the process there; fault flags make every
// operation of a kind fail while set.
class TestEnv : public Env {
 public:
  TestEnv();

  // Sets the fault (replacing any earlier one); its count starts now.
  void SetFault(const FileFault& fault);
  void ClearFault() { SetFault(FileFault()); }
  // Whether the fault's operation came (and failed) since it was set.
  bool fault_hit() const;
  // The file operations since construction or the last ResetFileOps():
  // how many (of a kind), and each as "<kind> <path>" in order (the first
  // kMaxTrace of them: a long-lived seam stays bounded).
  size_t file_ops() const;
  size_t file_ops(FileOp kind) const;
  std::vector<std::string> file_op_trace() const;
  void ResetFileOps();
  static constexpr size_t kMaxTrace = 100000;

  // Programs: the reply to RunProgram(path, arg); unscripted calls fail to start.
  void ScriptProgram(const std::string& arg, base::Result<ProgramResult> reply);
  std::vector<std::string> program_calls() const;                // the args, in call order
  std::vector<std::chrono::nanoseconds> program_limits() const;  // their time limits

  // The paths given to OpenForAppend, in call order.
  std::vector<std::string> opened_for_append() const;

  std::vector<std::chrono::nanoseconds> sleeps() const;
  void SetNow(std::chrono::system_clock::time_point t);
  void SetSinceStart(std::chrono::nanoseconds d);
  // Called (with the duration) at every SleepFor, after it is recorded.
  void OnSleep(std::function<void(std::chrono::nanoseconds)> hook);
  // Called (with the path) at every ReplaceFile, before the file is written:
  // a slow disk, for instance.
  void OnReplaceFile(std::function<void(const std::string&)> hook);

  // The messages to the service manager, in order (NotifyServiceManager).
  std::vector<std::string> notifications() const;
  void SetProcessId(int pid);

  // Releases WaitForSignal; until then it blocks.
  void RaiseSignal();
  bool waited_for_signal() const;

  // Faults: the next operations of a kind fail with this text while set.
  void FailReplaceFile(std::string message) {
    base::MutexLock l(&mu_);
    fail_replace_ = std::move(message);
  }
  void FailRandom(std::string message) {
    base::MutexLock l(&mu_);
    fail_random_ = std::move(message);
  }

  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;
  base::Result<int> RemoveLeftoverTemporaries(const std::string& path) override;
  base::Result<base::UniqueFd> OpenForAppend(const std::string& path, mode_t mode) override;
  base::Status MakeDirectory(const std::string& path, mode_t mode) override;
  base::Result<base::UniqueFd> TryLockFile(const std::string& path, mode_t mode) override;
  base::Status RewriteOpenFile(const base::UniqueFd& fd, const std::string& path,
                               std::string_view data) override;
  int ProcessId() override;
  void NotifyServiceManager(std::string_view state) override;
  base::Result<base::UniqueFd> OpenDir(const std::string& path) override;
  base::Result<base::UniqueFd> OpenDirAt(int dirfd, const std::string& name,
                                         const std::string& shown) override;
  base::Status MakeDirAt(int dirfd, const std::string& name, mode_t mode,
                         const std::string& shown) override;
  base::Status ScanDirAt(int dirfd, const std::string& shown,
                         const std::function<bool(DirEntry&)>& each) override;
  base::Result<FileStamp> StatAt(int dirfd, const std::string& name,
                                 const std::string& shown) override;
  base::Status RenameAt(int from_dirfd, const std::string& from, int to_dirfd,
                        const std::string& to, bool replace, const std::string& shown) override;
  base::Result<OpenedFile> OpenRegularFileAt(int dirfd, const std::string& name,
                                             const std::string& shown) override;
  base::Result<size_t> ReadUpTo(int fd, char* buf, size_t size, const std::string& shown) override;
  base::Status RemoveAt(int dirfd, const std::string& name, bool dir,
                        const std::string& shown) override;
  uid_t UserId() override;
  base::Status RandomBytes(void* buf, size_t len) override;
  std::chrono::system_clock::time_point Now() override;
  // The fake clock too.
  std::chrono::system_clock::time_point FileClockNow() override;
  std::chrono::nanoseconds SinceStart() override;
  void SleepFor(std::chrono::nanoseconds duration) override;
  base::Result<ProgramResult> RunProgram(const std::string& path, const std::string& arg,
                                         std::string_view input,
                                         std::chrono::nanoseconds limit) override;
  void WaitForSignal() override;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::chrono::system_clock::time_point now_ GUARDED_BY(mu_);
  std::chrono::nanoseconds since_start_ GUARDED_BY(mu_){0};
  std::vector<std::chrono::nanoseconds> sleeps_ GUARDED_BY(mu_);
  std::function<void(std::chrono::nanoseconds)> sleep_hook_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> replace_hook_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<base::Result<ProgramResult>>> programs_ GUARDED_BY(mu_);
  std::vector<std::string> program_calls_ GUARDED_BY(mu_);
  std::vector<std::chrono::nanoseconds> program_limits_ GUARDED_BY(mu_);
  std::vector<std::string> opened_for_append_ GUARDED_BY(mu_);
  std::vector<std::string> notifications_ GUARDED_BY(mu_);
  int pid_ GUARDED_BY(mu_) = 4242;
  bool signaled_ GUARDED_BY(mu_) = false;
  bool waited_ GUARDED_BY(mu_) = false;
  std::string fail_replace_ GUARDED_BY(mu_);
  std::string fail_random_ GUARDED_BY(mu_);

  // Counts the operation and applies the fault: the error the operation
  // returns at once (its text "<verb> <shown>: <reason>"), or OK to go on.
  base::Status Enter(FileOp op, std::string_view verb, const std::string& shown);
  std::array<size_t, kFileOpKinds> op_counts_ GUARDED_BY(mu_){};
  std::vector<std::string> op_trace_ GUARDED_BY(mu_);
  FileFault fault_ GUARDED_BY(mu_);
  size_t fault_seen_ GUARDED_BY(mu_) = 0;  // operations that counted for it
  bool fault_hit_ GUARDED_BY(mu_) = false;
};

// Writes a file, creating missing parent directories (test set-up only).
void WriteTestFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Reads a file whole; "" when missing.
std::string ReadTestFile(const std::string& path);

}  // namespace env

#endif  // PLATFORM_ENV_TEST_ENV_H_
