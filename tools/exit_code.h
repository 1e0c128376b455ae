#ifndef TOOLS_EXIT_CODE_H_
#define TOOLS_EXIT_CODE_H_

// telemetry-agent-ctl's name, as its messages begin, and its exit statuses,
// as --help documents them: what every part of the tool reports with.

namespace ctl {

inline constexpr char kProgramName[] = "telemetry-agent-ctl";

enum ExitCode : int {
  kExitSuccess = 0,
  kExitAgentFailure = 1,  // the agent answered with a call error or a failure reply
  kExitCheckFailed = 1,   // check: a precondition failed
  kExitUsage = 2,         // bad command line
  kExitUnreachable = 3,   // no connection, no CONNECT, or no understandable reply
  kExitOutput = 4,        // the document cannot go where asked: refused before collecting,
                          // or neither stored nor rescued in time (the connection is reset)
  kExitRescued = 5,       // the document could not be stored where asked: it is in a rescue file
};

}  // namespace ctl

#endif  // TOOLS_EXIT_CODE_H_
