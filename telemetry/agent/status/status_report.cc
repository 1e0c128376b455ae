#include "telemetry/agent/status/status_report.h"

#include <ctime>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "telemetry/common/version.h"

namespace agent {
namespace {

constexpr mode_t kStatusFileMode = 0644;

void AppendMember(std::string* out, std::string_view key, std::string_view text) {
  base::StrAppend(out, "\"", key, "\":");
  json::AppendQuoted(out, text);
}

}  // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

StatusReport::StatusReport(const telemetry::Context& ctx,
                           std::chrono::system_clock::time_point started)
    : ctx_(ctx), started_(Rfc3339Utc(started)), pid_(ctx.env->ProcessId()) {}

void StatusReport::PhaseBegins(Phase phase) {
  base::MutexLock l(&mu_);
  PhaseBeginsLocked(phase);
}

void StatusReport::ProcessEnds(int status, std::string cause) {
  base::MutexLock l(&mu_);
  exit_ = Exit{ctx_.env->Now(), status, std::move(cause)};
  PhaseBeginsLocked(Phase::kStopping);
}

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
  discovery_ = Outcome{ctx_.env->Now(), ok, "", std::move(result)};
  WriteLocked();
}

void StatusReport::RegistrationEnded(bool ok, std::string port, std::string result) {
  const auto now = ctx_.env->Now();
  ctx_.metrics->RegistrationEnded(ok, now);
  base::MutexLock l(&mu_);
  agent_port_ = port;
  registration_ = Outcome{now, ok, std::move(port), std::move(result)};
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
  auto append_outcome = [&out](std::string_view key, const std::optional<Outcome>& o,
                               bool with_port) {
    base::StrAppend(&out, ",\"", key, "\":");
    if (!o.has_value()) {
      out += "null";
      return;
    }
    out += '{';
    AppendMember(&out, "time", Rfc3339Utc(o->time));
    base::StrAppend(&out, ",\"ok\":", o->ok ? "true" : "false", ",");
    if (with_port) {
      AppendMember(&out, "port", o->port);
      out += ',';
    }
    AppendMember(&out, "result", o->result);
    out += '}';
  };
  append_outcome("discovery", discovery_, false);
  append_outcome("registration", registration_, true);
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

void StatusReport::WriteLocked() {
  base::Status s = ctx_.env->ReplaceFile(ctx_.paths.status_file, TextLocked(), kStatusFileMode);
  if (!s.ok() && !write_failure_logged_) {
    write_failure_logged_ = true;
    ctx_.Log(base::StrCat("Cannot write the status file ", ctx_.paths.status_file, ": ",
                          s.message(), " (telemetry-agent-ctl status will not show it)"));
  }
}

}  // namespace agent
