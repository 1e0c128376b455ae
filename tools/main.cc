// telemetry-agent-ctl: see tools/ctl.h.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "tools/ctl.h"

int main(int argc, char** argv) {
  // A reader that goes away early is a failure the tool handles (the
  // document is then rescued), not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard descriptors that came closed stay taken, read-only: otherwise
  // the connection to the agent could get number 1 and receive what is
  // meant for standard output.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  ctl::RunContext setup;
  setup.env = &env::RealEnv();
  return ctl::Run(args, setup, std::cout, std::cerr);
}
