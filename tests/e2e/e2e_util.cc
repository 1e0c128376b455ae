/*
 * Starts child processes with their output captured in files, waits for them within a deadline,
 * and uses that to run the current test program again inside the sandbox script. RunSelfInSandbox
 * goes through RunToEnd, which creates a Child, waits, and then reads its files. The inner run
 * learns its root from an environment variable, which is how a test tells the two runs apart.
 */
#include "tests/e2e/e2e_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/env/test_env.h"

namespace e2e {

bool CanUseNamespaces() { return ::geteuid() == 0; }

std::string SandboxScript() { return std::string(AGENT_SOURCE_DIR) + "/tests/e2e/sandbox.sh"; }

std::string BuiltBinary(const std::string& relative) {
  return std::string(AGENT_BINARY_DIR) + "/" + relative;
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name)
    : out_path_(dir + "/" + name + ".stdout"), err_path_(dir + "/" + name + ".stderr") {
  std::vector<char*> args;
  // Built before the fork, so the child need not allocate; the pointers borrow from argv, which
  // outlives the exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed from outside (a ctest timeout) takes its children with
    // it; the setting survives exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child exits
    // itself.
    if (::getppid() != parent) ::_exit(127);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A descriptor numbered 0 to 2 may already be the stream itself, and closing it would undo the
    // redirection.
    for (int fd : {in, out, err}) {
      if (fd > 2) ::close(fd);
    }
    ::setpgid(0, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // A negative status_ means not yet reaped. The second kill reaches a child that has not yet
  // entered its own group.
  if (pid_ > 0 && status_ < 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int signo) { ::kill(pid_, signo); }

int Child::Wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // Exit code 4 gives 4; death by SIGINT (2) gives 130.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Non-negative, so the destructor won't signal a pid already reaped.
      status_ = 999;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::Stdout() const { return env::ReadTestFile(out_path_); }
std::string Child::Stderr() const { return env::ReadTestFile(err_path_); }

Finished RunToEnd(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& name, std::chrono::milliseconds limit) {
  Child child(argv, dir, name);
  Finished f;
  f.status = child.Wait(limit);
  f.out = child.Stdout();
  f.err = child.Stderr();
  return f;
}

namespace {
constexpr char kRootVariable[] = "AGENT_E2E_SANDBOX_ROOT";
}  // namespace

std::string SandboxRootFromEnvironment() {
  const char* root = ::getenv(kRootVariable);
  return root ? root : "";
}

Finished RunSelfInSandbox(const std::string& root, const std::string& test, const std::string& dir,
                          std::chrono::milliseconds limit) {
  std::error_code ec;
  // Resolved here, because in the child /proc/self would name another program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  Finished f =
      RunToEnd({"/usr/bin/env", std::string(kRootVariable) + "=" + root, SandboxScript(), root,
                "--net", "--pid", "--", self, "--gtest_filter=" + test, "--gtest_color=no"},
               dir, "inner", limit);
  f.out += f.err;
  f.err.clear();
  return f;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check counts a condition met during the final sleep, or a zero limit.
  return done();
}

}  // namespace e2e
