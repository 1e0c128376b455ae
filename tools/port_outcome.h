#ifndef TOOLS_PORT_OUTCOME_H_
#define TOOLS_PORT_OUTCOME_H_

// telemetry-agent-ctl port: what became of the registration that the
// announcement started. The agent's reply to the call is all zero whatever
// happened; the agent writes each registration to its status file before it
// answers, so the file read before the call and after the reply tells.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "tools/agent_view.h"

namespace ctl {

struct PortOutcome {
  bool failed = false;  // the exit status is not 0
  std::string text;     // what to print: on standard output, or as the error
};

// Judges the announcement of `port` from the status file as it was just
// before the call and just after its reply. The registration the call
// started is the one numbered next after the latest of `before`; or, when
// the latest of `before` was still registering this very port, that one
// (the call then waited for it). Failed: its registration failed, the agent
// ignored the port (it holds none yet), a registration of this port is not
// to be found (a later port replaced it, or other registrations ran
// meanwhile), or the file cannot be read. Not failed: it was registered, or
// none was needed (the port is the agent's already, and its last
// registration did not fail).
PortOutcome JudgePortAnnouncement(std::string_view port, const base::Result<AgentView>& before,
                                  const base::Result<AgentView>& after);

}  // namespace ctl

#endif  // TOOLS_PORT_OUTCOME_H_
