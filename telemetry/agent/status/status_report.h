#ifndef TELEMETRY_AGENT_STATUS_STATUS_REPORT_H_
#define TELEMETRY_AGENT_STATUS_STATUS_REPORT_H_

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/mutex.h"
#include "telemetry/common/context.h"
#include "telemetry/common/phase.h"

namespace agent {

using telemetry::Phase;
using telemetry::PhaseName;

// The agent's own view for operators and the service manager. Each event
// replaces ctx.paths.status_file whole (temporary file and rename, 0644), a
// compact JSON object that telemetry-agent-ctl status reads:
//
//   {"version":"1.0.0","pid":1234,"started":"2026-12-15T10:00:00Z",
//    "phase":"serving",
//    "discovery":{"time":"...","ok":true,"result":"10.1.2.3:19000"},
//    "registration":{"number":1,"time":"...","running":false,"ok":true,
//                    "port":"8000","attempts":1,"lastStatus":200,"result":"yes"},
//    "agentPort":"8000","exit":null}
//
// with every member always present: "discovery" is null until the first
// attempt ends, "registration" until the first registration begins, and
// "agentPort" is "" until the first registration ends. "registration" is
// the latest registration to begin, running or ended: its number (1 for the
// first since the agent started, then counting up), its attempts so far,
// the status code of its last answer (0: none came) and the opt-in
// answered, or why it failed (while it runs: why its last attempt got no
// answer). A registration that began earlier and ends while a later one
// runs changes the agent port and the metrics, not "registration". "exit"
// is null until the agent decides to end; then it holds when, the exit
// status and the line that says why:
//   "exit":{"time":"...","status":32,"cause":"Telemetry server discovery
//           attempt 2 of 2 failed: ..."}
// Times are UTC, RFC 3339, whole seconds. A phase also goes to the service
// manager: STATUS=<phase>, with READY=1 when serving begins and STOPPING=1
// when stopping begins (nothing without NOTIFY_SOCKET).
//
// Each event is counted in ctx.metrics too.
//
// The file is a convenience, the log stays the record: a failed write is
// logged once per process and changes nothing else. Thread-safe: start-up
// and port updates from RPC calls report at the same time, and each write
// shows every event reported before it, so a caller that reports before it
// answers its peer leaves the outcome in the file for that peer to read.
class StatusReport {
 public:
  StatusReport(const telemetry::Context& ctx, std::chrono::system_clock::time_point started);
  StatusReport(const StatusReport&) = delete;
  StatusReport& operator=(const StatusReport&) = delete;

  void PhaseBegins(Phase phase);
  // A discovery attempt ended: the telemetry server's address, or the reason
  // it failed.
  void DiscoveryEnded(bool ok, std::string result);
  // A registration (start-up's or a port update's) begins, announcing
  // `port`. Returns its number, by which it reports again.
  int RegistrationBegins(std::string port);
  // It tries again after its attempt `attempts` (counted from 1), which
  // got the answer `last_status`, or none (0) for the reason `error`.
  void RegistrationRetrying(int number, int attempts, long last_status, std::string error);
  // It ended after `attempts`: the opt-in answered, or the reason it
  // failed. Its port becomes the agent port.
  void RegistrationEnded(int number, bool ok, int attempts, long last_status, std::string result);

  // The process is about to end with `status`; `cause` is the line that
  // says why (for status 0, the shutdown line). Begins the stopping phase,
  // in the same write. Logs nothing.
  void ProcessEnds(int status, std::string cause);

  // The file's text as it stands (what the last write held).
  std::string Text() const;

 private:
  struct Outcome {
    std::chrono::system_clock::time_point time;
    bool ok = false;
    std::string result;
  };
  struct Registration {
    int number = 0;
    std::chrono::system_clock::time_point time;
    bool running = true;
    bool ok = false;
    std::string port;
    int attempts = 0;
    long last_status = 0;
    std::string result;
  };

  struct Exit {
    std::chrono::system_clock::time_point time;
    int status = 0;
    std::string cause;
  };

  void PhaseBeginsLocked(Phase phase) REQUIRES(mu_);

  // The registration `number`, if it is one of the latest kept.
  Registration* FindLocked(int number) REQUIRES(mu_);
  // Registrations kept, so that those that overlap can each end.
  static constexpr size_t kKeptRegistrations = 8;
  std::string TextLocked() const REQUIRES(mu_);
  void WriteLocked() REQUIRES(mu_);

  const telemetry::Context& ctx_;
  const std::string started_;
  const int pid_;
  mutable base::Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kStarting;
  std::optional<Outcome> discovery_ GUARDED_BY(mu_);
  // The latest registrations, oldest first: the one shown is the last.
  std::deque<Registration> registrations_ GUARDED_BY(mu_);
  int registrations_begun_ GUARDED_BY(mu_) = 0;
  std::string agent_port_ GUARDED_BY(mu_);
  std::optional<Exit> exit_ GUARDED_BY(mu_);
  bool write_failure_logged_ GUARDED_BY(mu_) = false;
};

// "2026-12-15T10:00:00Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace agent

#endif  // TELEMETRY_AGENT_STATUS_STATUS_REPORT_H_
