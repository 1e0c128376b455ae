#ifndef TESTS_E2E_E2E_UTIL_H_
#define TESTS_E2E_E2E_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// True when the tests may create namespaces (root): end-to-end tests skip
// themselves otherwise.
bool CanUseNamespaces();

// Path of the sandbox wrapper and of a binary built by this tree.
std::string SandboxScript();
std::string BuiltBinary(const std::string& relative);

// A child process with standard output and error captured in files.
class Child {
 public:
  // Starts argv[0] with argv (no PATH search), in a process group of its
  // own; output goes to `dir`/`name`.stdout and `dir`/`name`.stderr. The
  // destructor kills the group when the child was not waited for, and the
  // child is killed when the test process dies.
  Child(const std::vector<std::string>& argv, const std::string& dir,
        const std::string& name = "child");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // The exit status (0..255, or 128+signal), or -1 after `limit` (then the
  // child is killed).
  int Wait(std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// The outcome of a command run to its end.
struct Finished {
  int status = -1;  // as Child::Wait
  std::string out;
  std::string err;
};

// Runs argv (as Child) and waits for it at most `limit`; output files go
// to `dir` under `name`.
Finished RunToEnd(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& name, std::chrono::milliseconds limit);

// Re-running a test inside the sandbox. The test program runs itself again
// as `sandbox.sh ROOT --net --pid -- <this program> --gtest_filter=<test>`,
// with ROOT named in the environment; everything the inner run starts ends
// with it (private PID namespace), and its mounts and network with them.

// The sandbox root handed to the inner run; "" outside the sandbox.
std::string SandboxRootFromEnvironment();

// Runs `test` (Suite.Name) of this program inside the sandbox at `root` and
// waits at most `limit`. `status` is the inner run's exit status, -1 on
// timeout; `out` holds its standard output and error.
Finished RunSelfInSandbox(const std::string& root, const std::string& test, const std::string& dir,
                          std::chrono::milliseconds limit);

// Polls `done` every 20 ms until it is true or `limit` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace e2e

#endif  // TESTS_E2E_E2E_UTIL_H_
