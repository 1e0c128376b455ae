#include "platform/env/test_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace env {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agenttest.XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? made : "/tmp/agenttest.failed";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestEnv::TestEnv()
    : now_(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{12}) {}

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
  cv_.NotifyAll();
}

bool TestEnv::waited_for_signal() const {
  base::MutexLock l(&mu_);
  return waited_;
}

base::Result<std::string> TestEnv::ReadFile(const std::string& path) {
  return RealEnv().ReadFile(path);
}

base::Result<std::string> TestEnv::ReadRegularFile(const std::string& path) {
  return RealEnv().ReadRegularFile(path);
}

base::Status TestEnv::ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::function<void(const std::string&)> hook;
  {
    base::MutexLock l(&mu_);
    if (!fail_replace_.empty()) return base::Status::Error(fail_replace_);
    hook = replace_hook_;
  }
  if (hook) hook(path);
  return RealEnv().ReplaceFile(path, data, mode);
}

base::Result<base::UniqueFd> TestEnv::OpenForAppend(const std::string& path, mode_t mode) {
  {
    base::MutexLock l(&mu_);
    opened_for_append_.push_back(path);
  }
  return RealEnv().OpenForAppend(path, mode);
}

base::Result<FileId> TestEnv::IdentifyFile(const std::string& path) {
  return RealEnv().IdentifyFile(path);
}

base::Result<std::vector<DirEntry>> TestEnv::ListDir(const std::string& path) {
  return RealEnv().ListDir(path);
}

base::Status TestEnv::RemoveFile(const std::string& path) { return RealEnv().RemoveFile(path); }

base::Status TestEnv::MakeDirectory(const std::string& path, mode_t mode) {
  return RealEnv().MakeDirectory(path, mode);
}

base::Result<base::UniqueFd> TestEnv::TryLockFile(const std::string& path, mode_t mode) {
  return RealEnv().TryLockFile(path, mode);
}

base::Status TestEnv::RewriteOpenFile(const base::UniqueFd& fd, const std::string& path,
                                      std::string_view data) {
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
  return RealEnv().OpenDir(path);
}

base::Result<base::UniqueFd> TestEnv::OpenDirAt(int dirfd, const std::string& name,
                                                const std::string& shown) {
  return RealEnv().OpenDirAt(dirfd, name, shown);
}

base::Status TestEnv::MakeDirAt(int dirfd, const std::string& name, mode_t mode,
                                const std::string& shown) {
  return RealEnv().MakeDirAt(dirfd, name, mode, shown);
}

base::Result<std::vector<DirEntry>> TestEnv::ListDirAt(int dirfd, const std::string& shown) {
  return RealEnv().ListDirAt(dirfd, shown);
}

base::Result<FileStamp> TestEnv::StatAt(int dirfd, const std::string& name,
                                        const std::string& shown) {
  return RealEnv().StatAt(dirfd, name, shown);
}

base::Status TestEnv::RenameAt(int from_dirfd, const std::string& from, int to_dirfd,
                               const std::string& to, bool replace, const std::string& shown) {
  return RealEnv().RenameAt(from_dirfd, from, to_dirfd, to, replace, shown);
}

base::Result<OpenedFile> TestEnv::OpenRegularFileAt(int dirfd, const std::string& name,
                                                    const std::string& shown) {
  return RealEnv().OpenRegularFileAt(dirfd, name, shown);
}

base::Result<size_t> TestEnv::ReadUpTo(int fd, char* buf, size_t size, const std::string& shown) {
  return RealEnv().ReadUpTo(fd, buf, size, shown);
}

base::Status TestEnv::RemoveAt(int dirfd, const std::string& name, bool dir,
                               const std::string& shown) {
  return RealEnv().RemoveAt(dirfd, name, dir, shown);
}

base::Status TestEnv::RandomBytes(void* buf, size_t len) {
  {
    base::MutexLock l(&mu_);
    if (!fail_random_.empty()) return base::Status::Error(fail_random_);
  }
  return RealEnv().RandomBytes(buf, len);
}

std::chrono::system_clock::time_point TestEnv::Now() {
  base::MutexLock l(&mu_);
  return now_;
}

std::chrono::nanoseconds TestEnv::SinceStart() {
  base::MutexLock l(&mu_);
  return since_start_;
}

void TestEnv::SleepFor(std::chrono::nanoseconds duration) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    base::MutexLock l(&mu_);
    sleeps_.push_back(duration);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    since_start_ += duration;
    hook = sleep_hook_;
  }
  if (hook) hook(duration);
}

base::Result<ProgramResult> TestEnv::RunProgram(const std::string& path, const std::string& arg,
                                                std::string_view, std::chrono::nanoseconds limit) {
  base::MutexLock l(&mu_);
  program_calls_.push_back(arg);
  program_limits_.push_back(limit);
  auto it = programs_.find(arg);
  if (it == programs_.end() || it->second.empty()) {
    return base::Status::Error("fork/exec " + path + ": no such file or directory");
  }
  base::Result<ProgramResult> reply = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return reply;
}

void TestEnv::WaitForSignal() {
  base::MutexLock l(&mu_);
  waited_ = true;
  while (!signaled_) cv_.Wait(l);
}

void WriteTestFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace env
