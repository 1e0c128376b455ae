/*
 * Turns the agent's start-up, registration and shutdown events into one JSON snapshot on disk. An
 * event updates the metrics and, under mu_, the fields here; WriteLocked then renders those fields
 * through TextLocked and replaces the file. A phase change goes one step further and notifies the
 * service manager after the write. Registrations are addressed by the number RegistrationBegins
 * returns, so a caller has to begin one before it can report a retry or an end.
 */
#include "telemetry/agent/status/status_report.h"

#include <ctime>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "telemetry/common/version.h"

namespace agent {
namespace {

constexpr mode_t kStatusFileMode = 0644;

// Writes no comma, so the caller places the separators. The key goes out as it is and must need no
// escaping; only the text is quoted.
void AppendMember(std::string* out, std::string_view key, std::string_view text) {
  base::StrAppend(out, "\"", key, "\":");
  json::AppendQuoted(out, text);
}

}  // namespace

// Flooring before the conversion fixes the rounding: 10:00:05.9 gives 10:00:05, and half a second
// before the epoch gives 23:59:59 of the day before.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keeps a reference to ctx, which must outlive the report. The start time and process id are taken
// once, so every write shows the same ones.
StatusReport::StatusReport(const telemetry::Context& ctx,
                           std::chrono::system_clock::time_point started)
    : ctx_(ctx), started_(Rfc3339Utc(started)), pid_(ctx.env->ProcessId()) {}

void StatusReport::PhaseBegins(Phase phase) {
  base::MutexLock l(&mu_);
  PhaseBeginsLocked(phase);
}

void StatusReport::ProcessEnds(int status, std::string cause) {
  base::MutexLock l(&mu_);
  // Set before the phase changes and under the same lock, so no write can show the stopping phase
  // with a null exit.
  exit_ = Exit{ctx_.env->Now(), status, std::move(cause)};
  PhaseBeginsLocked(Phase::kStopping);
}

// The file is replaced before the notification goes out, so whoever reacts to the notification
// finds the new phase there. Holding the lock throughout sends notifications in the order of the
// phases.
void StatusReport::PhaseBeginsLocked(Phase phase) {
  ctx_.metrics->PhaseBegins(phase);
  phase_ = phase;
  WriteLocked();
  std::string message = base::StrCat("STATUS=", PhaseName(phase));
  if (phase == Phase::kServing) message = base::StrCat("READY=1\n", message);
  if (phase == Phase::kStopping) message = base::StrCat("STOPPING=1\n", message);
  ctx_.env->NotifyServiceManager(message);
}

void StatusReport::DiscoveryEnded(bool ok, std::string result) {
  ctx_.metrics->DiscoveryEnded(ok);
  base::MutexLock l(&mu_);
  discovery_ = Outcome{ctx_.env->Now(), ok, std::move(result)};
  WriteLocked();
}

int StatusReport::RegistrationBegins(std::string port) {
  ctx_.metrics->RegistrationBegins();
  base::MutexLock l(&mu_);
  Registration r;
  r.number = ++registrations_begun_;
  r.time = ctx_.env->Now();
  r.port = std::move(port);
  registrations_.push_back(std::move(r));
  // With eight kept, the ninth registration pushes out number 1.
  if (registrations_.size() > kKeptRegistrations) registrations_.pop_front();
  WriteLocked();
  return registrations_begun_;
}

// The pointer is good only while mu_ is held, since a later begin may pop the entry.
StatusReport::Registration* StatusReport::FindLocked(int number) {
  for (Registration& r : registrations_) {
    if (r.number == number) return &r;
  }
  return nullptr;
}

void StatusReport::RegistrationRetrying(int number, int attempts, long last_status,
                                        std::string error) {
  ctx_.metrics->RegistrationRetrying(attempts, last_status);
  base::MutexLock l(&mu_);
  Registration* r = FindLocked(number);
  if (r == nullptr || r != &registrations_.back()) return;  // a later one is shown
  r->time = ctx_.env->Now();
  r->attempts = attempts;
  r->last_status = last_status;
  r->result = std::move(error);
  WriteLocked();
}

void StatusReport::RegistrationEnded(int number, bool ok, int attempts, long last_status,
                                     std::string result) {
  // Read once, so that the metrics and the file carry the same time for this end.
  const auto now = ctx_.env->Now();
  ctx_.metrics->RegistrationEnded(ok, attempts, last_status, now);
  base::MutexLock l(&mu_);
  Registration* r = FindLocked(number);
  // Unlike a retry, an end is recorded for an overtaken registration too, and its port is taken
  // over even when ok is false. If the entry has been dropped, only the metrics change and the
  // same text is written again.
  if (r != nullptr) {
    r->time = now;
    r->running = false;
    r->ok = ok;
    r->attempts = attempts;
    r->last_status = last_status;
    r->result = std::move(result);
    agent_port_ = r->port;
  }
  WriteLocked();
}

std::string StatusReport::Text() const {
  base::MutexLock l(&mu_);
  return TextLocked();
}

std::string StatusReport::TextLocked() const {
  std::string out = "{";
  AppendMember(&out, "version", telemetry::AgentVersion());
  base::StrAppend(&out, ",\"pid\":", pid_, ",");
  AppendMember(&out, "started", started_);
  out += ',';
  AppendMember(&out, "phase", PhaseName(phase_));
  out += ",\"discovery\":";
  if (!discovery_.has_value()) {
    out += "null";
  } else {
    out += '{';
    AppendMember(&out, "time", Rfc3339Utc(discovery_->time));
    base::StrAppend(&out, ",\"ok\":", discovery_->ok ? "true" : "false", ",");
    AppendMember(&out, "result", discovery_->result);
    out += '}';
  }
  out += ",\"registration\":";
  if (registrations_.empty()) {
    out += "null";
  } else {
    const Registration& r = registrations_.back();
    base::StrAppend(&out, "{\"number\":", r.number, ",");
    AppendMember(&out, "time", Rfc3339Utc(r.time));
    base::StrAppend(&out, ",\"running\":", r.running ? "true" : "false",
                    ",\"ok\":", r.ok ? "true" : "false", ",");
    AppendMember(&out, "port", r.port);
    base::StrAppend(&out, ",\"attempts\":", r.attempts, ",\"lastStatus\":", r.last_status, ",");
    AppendMember(&out, "result", r.result);
    out += '}';
  }
  out += ',';
  AppendMember(&out, "agentPort", agent_port_);
  out += ",\"exit\":";
  if (exit_.has_value()) {
    out += '{';
    AppendMember(&out, "time", Rfc3339Utc(exit_->time));
    base::StrAppend(&out, ",\"status\":", exit_->status, ",");
    AppendMember(&out, "cause", exit_->cause);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// Rendering and replacing under one lock keeps an older text from landing on top of a newer one.
// After a failure the next event simply tries again; the flag is never cleared, so later failures
// stay silent.
void StatusReport::WriteLocked() {
  base::Status s = ctx_.env->ReplaceFile(ctx_.paths.status_file, TextLocked(), kStatusFileMode);
  if (!s.ok() && !write_failure_logged_) {
    write_failure_logged_ = true;
    ctx_.Log(base::StrCat("Cannot write the status file ", ctx_.paths.status_file, ": ",
                          s.message(), " (telemetry-agent-ctl status will not show it)"));
  }
}

}  // namespace agent
