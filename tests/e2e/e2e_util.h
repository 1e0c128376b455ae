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
  // Starts argv[0] with argv; output goes to files in `dir`.
  Child(const std::vector<std::string>& argv, const std::string& dir);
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

// Polls `done` every 20 ms until it is true or `limit` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace e2e

#endif  // TESTS_E2E_E2E_UTIL_H_
