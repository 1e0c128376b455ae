#ifndef PLATFORM_ENV_CHILD_PROCESS_H_
#define PLATFORM_ENV_CHILD_PROCESS_H_

// Programs run as children by tests and benchmarks (peers, servers, this
// program started again in another role).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// A child reading our pipe as its standard input, which it is meant to take
// as its cue to end when the pipe closes, and writing its standard output
// to us.
class PipedChild {
 public:
  // Runs argv[0] (a path) with `argv`; null when it could not be started.
  static std::unique_ptr<PipedChild> Start(const std::vector<std::string>& argv);
  // Closes its input, gives it two seconds to end, then kills it.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // The next line of its output without the line end; "" at its end.
  std::string ReadLine();
  // Writes all of `bytes` to its input; false when the child no longer
  // reads it (SIGPIPE must be ignored by the caller for that).
  bool Write(std::string_view bytes);
  // Reads exactly `n` bytes of its output into `out`; false at the end of its
  // output, or when `limit` passes without a byte.
  bool Read(char* out, size_t n, std::chrono::milliseconds limit);
  // Closes its input: the child's cue to end.
  void CloseInput();
  pid_t pid() const { return pid_; }

 private:
  PipedChild() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// This program's own path (/proc/self/exe), to start it again as a child;
// empty when it cannot be read.
std::string SelfPath();

}  // namespace env

#endif  // PLATFORM_ENV_CHILD_PROCESS_H_
