#ifndef TOOLS_CTL_H_
#define TOOLS_CTL_H_

// telemetry-agent-ctl: the operator's command-line client of the agent's RPC
// interface. main() only hands the arguments and the real streams to Run(),
// which runs the command the line names (command_line.h) and returns the
// exit status.

#include <unistd.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "telemetry/common/paths.h"
#include "tools/check.h"
#include "tools/command_line.h"
#include "tools/delivery.h"
#include "tools/exit_code.h"

namespace env {
class Env;
}

namespace ctl {

// What a run works with: main() passes the real system, tests a temporary
// root.
struct RunContext {
  env::Env* env = nullptr;  // reads the agent's files, runs the credential tool
  // The descriptor behind `out`: documents are written to it directly, so
  // that a failure shows with its reason and nothing waits in a buffer.
  int stdout_fd = STDOUT_FILENO;
  telemetry::Paths paths = telemetry::Paths::Production();
  // This host's agent: status reads this host's files (`paths`) only when
  // it asks this address; for any other it shows what that agent answers.
  std::string local_address = kDefaultAddress;
  DeliveryTimes delivery_times;
  CheckOptions check;  // its paths are replaced by `paths`
};

// Runs one command line: parses `args` (without the program name), talks to
// the agent, prints the document (on setup.stdout_fd) or a confirmation or
// report on `out` and every message on `err`, and returns the exit status.
// Never ends the process.
int Run(const std::vector<std::string>& args, const RunContext& setup, std::ostream& out,
        std::ostream& err);

}  // namespace ctl

#endif  // TOOLS_CTL_H_
