#ifndef TOOLS_STATUS_H_
#define TOOLS_STATUS_H_

// telemetry-agent-ctl status: how the agent is, gathered without changing
// anything: the diagnostic page asked, this host's files read (the
// single-instance lock, the status file, the log's end, the telemetry
// configuration, the spool and rescue folders); no RPC method is called, no
// file is written or locked for long. status_format.h shows the report.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/common/paths.h"
#include "tools/agent_view.h"

namespace env {
class Env;
}

namespace ctl {

// The files of one folder that the report counts: regular files, links
// not followed, subdirectories not entered.
struct FolderCount {
  std::string dir;  // ends in "/"
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string error;  // why the folder could not be read; "" when it was
};

struct StatusReport {
  std::string address;  // of the RPC endpoint
  // Whether this host's files were read: only for the local agent (the
  // default address). For another one the report holds what it answers.
  bool local = true;
  // Reachability and the call counts, from the diagnostic page.
  bool reachable = false;
  std::string unreachable_reason;
  std::vector<std::pair<std::string, uint64_t>> calls;  // method name, calls since start

  // The process, from the single-instance lock.
  enum class Process { kRunning, kNotRunning, kUnknown };
  Process process = Process::kUnknown;
  int64_t pid = 0;           // 0: not known
  std::string process_note;  // e.g. "no /run/telemetry-agent/telemetry-agent.pid"
  // When the agent last wrote its status file or log (RFC 3339, UTC; "" when
  // neither is there): for an agent that ended without a word, the last
  // sign of its life.
  std::string last_written;

  bool have_view = false;
  std::string view_note;  // why there is none, or why it could not be read
  AgentView view;

  // The phase: the status file's, else what the log's last start-up line
  // says; `phase_source` is "status file", "log" or "".
  std::string phase;
  std::string phase_source;
  std::string log_line;  // that log line, date included, when the log was asked

  std::string guid;  // telemetry configuration
  std::string opt_in;
  std::string conf_error;

  std::string agent_port;  // the agent's, else the core agent's IPC file's
  std::string agent_port_source;

  FolderCount spool;
  // Documents this tool saved in rescue files and left there: the
  // package's folder, then the fallback (Paths::rescue_dir,
  // rescue_fallback_dir).
  std::vector<FolderCount> rescue;

  std::string tool_version;
};

struct StatusOptions {
  std::string address;  // the RPC endpoint, "host:port"
  bool local = true;    // see StatusReport::local
  telemetry::Paths paths = telemetry::Paths::Production();
  std::chrono::milliseconds limit{10000};  // for the diagnostic page
  std::string tool_version;
};

// Gathers the report. `env` reads the files.
StatusReport GatherStatus(env::Env& env, const StatusOptions& options);

// The call counts of the diagnostic page's rows, in page order.
std::vector<std::pair<std::string, uint64_t>> ParseDebugPage(std::string_view page);

}  // namespace ctl

#endif  // TOOLS_STATUS_H_
