#ifndef TOOLS_AGENT_VIEW_H_
#define TOOLS_AGENT_VIEW_H_

// The agent's status file as this tool reads it, every member as the agent
// wrote it: status shows it, port judges from it what became of an
// announcement.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace ctl {

// One event of the agent's status file: the last discovery attempt or
// registration.
struct AgentEvent {
  bool present = false;  // false: the member was null (not happened yet) or missing
  std::string time;      // RFC 3339, UTC
  bool ok = false;
  std::string port;    // registration: the agent port registered
  std::string result;  // the address found or the opt-in answered; the failure's reason
  // Registration only: its number since the agent started (1, 2, ...),
  // whether it still runs, its attempts so far and the status code of its
  // last answer (0: none came).
  int64_t number = 0;
  bool running = false;
  int64_t attempts = 0;
  int64_t last_status = 0;
};

// How the agent decided to end, from its status file.
struct AgentExit {
  bool present = false;  // false: null (not ending) or missing
  std::string time;      // RFC 3339, UTC
  int64_t status = 0;
  std::string cause;  // the line that says why
};

// The agent's own view (its status file), every member as written.
struct AgentView {
  std::string version;
  int64_t pid = 0;
  std::string started;
  std::string phase;  // starting, discovering, registering, serving, stopping
  AgentEvent discovery;
  AgentEvent registration;
  std::string agent_port;
  AgentExit exit;
};

// The status file's content; fails with the decoder's error.
base::Result<AgentView> ParseAgentView(std::string_view text);

// A registration's attempts and its last answer, as status and port show
// them after its outcome: " (2 attempts, the last answered 503)"; "" when
// it made none.
std::string AttemptsText(const AgentEvent& registration);

}  // namespace ctl

#endif  // TOOLS_AGENT_VIEW_H_
