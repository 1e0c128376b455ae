#include "telemetry/agent/main/startup.h"

#include <unistd.h>

#include "platform/base/str_util.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/common/error_kind.h"
#include "telemetry/common/timing.h"
#include "telemetry/common/version.h"

namespace agent {
namespace {

using base::StrCat;

constexpr mode_t kLogFileMode = 0666;
constexpr mode_t kRunDirMode = 0755;
constexpr mode_t kPidFileMode = 0644;
constexpr const char* kDefaultAgentPort = "8000";
constexpr const char* kOptOut = "no";

void WriteStandardError(const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Why a discovery attempt failed, for the log and the status file.
std::string DiscoveryFailureReason(const base::Status& error) {
  if (telemetry::IsAttributeNotFound(error)) {
    return StrCat(error.message(),
                  " (no container above this server in the directory names a telemetry server)");
  }
  return error.message();
}

// The discovery loop: two attempts, each failure followed by a wait that
// doubles. Returns the address, or nothing when start-up must end; then
// `last_failure` is the last attempt's line.
bool DiscoverWithRetries(const telemetry::Context& ctx, TelemetryConf& record,
                         const StartupSteps& steps, StatusReport& report, std::string* address,
                         std::string* last_failure) {
  std::chrono::seconds wait = telemetry::kFirstDiscoveryWait;
  for (int failures = 0;;) {
    base::Result<std::string> found = steps.discover_telemetry();
    if (found.ok()) {
      report.DiscoveryEnded(true, *found);
      *address = std::move(found).value();
      return true;
    }
    const std::string reason = DiscoveryFailureReason(found.status());
    *last_failure = StrCat("Telemetry server discovery attempt ", failures + 1, " of ",
                           telemetry::kDiscoveryAttempts, " failed: ", reason);
    ctx.Log(*last_failure);
    report.DiscoveryEnded(false, reason);
    if (telemetry::IsAttributeNotFound(found.status()) && record.OptIn != kOptOut) {
      ctx.Log(StrCat("Attribute telemetry-server-info not found, setting opt-in information to \"",
                     kOptOut, "\""));
      record.OptIn = kOptOut;
      (void)UpdateOptinConfigInfo(ctx, record.GUID, kOptOut);
    }
    ctx.Log(StrCat("Unable to fetch Telemetry configuration, going to sleep for ", wait.count(),
                   " seconds."));
    ctx.env->SleepFor(wait);
    if (++failures >= telemetry::kDiscoveryAttempts) {
      ctx.Log("Unable to fetch Telemetry configuration, Giving up!!! Shutting down....");
      return false;
    }
    wait *= 2;
  }
}

}  // namespace

void waitForSignal(const telemetry::Context& ctx) {
  ctx.env->WaitForSignal();
  ctx.Log("Shutting down Telemetry agent");
}

namespace {

// A replacement of the configuration or status file cut short by a crash or
// a kill leaves its temporary file beside it. No other agent writes them
// now (the instance lock), so what is there is left over.
void RemoveLeftoversOfInterruptedWrites(const telemetry::Context& ctx) {
  for (const std::string* path : {&ctx.paths.telemetry_conf, &ctx.paths.status_file}) {
    base::Result<int> removed = ctx.env->RemoveLeftoverTemporaries(*path);
    if (!removed.ok()) {
      ctx.Log(StrCat("Cannot remove what an interrupted write of ", *path,
                     " left behind, err : ", removed.status().message()));
    } else if (*removed > 0) {
      ctx.Log(StrCat("Removed ", *removed, " temporary files of an interrupted write of ", *path));
    }
  }
}

// How the process ends: its exit status and the line that says why.
struct Ending {
  int status;
  std::string cause;
};

Ending RunStartupAndServe(const telemetry::Context& ctx, AgentState& state,
                          const StartupSteps& steps, StatusReport& report) {
  report.PhaseBegins(Phase::kStarting);
  // The log is not open yet: InitClient's lines go to standard error.
  (void)steps.init_client();

  // The log file.
  base::Result<base::UniqueFd> log_file = ctx.env->OpenForAppend(ctx.paths.log_file, kLogFileMode);
  if (!log_file.ok()) {
    const std::string line = StrCat("Failed to open log file. ", log_file.status().message());
    WriteStandardError(line + "\n");
    return {kExitLocalConfig, line};
  }
  ctx.log->SetDestination(std::move(log_file).value());
  // What InitClient met, now where operators look.
  for (const std::string& line : steps.check_client()) ctx.Log(line);
  RemoveLeftoversOfInterruptedWrites(ctx);

  // The server's identity: the GUID, made and stored when missing.
  TelemetryConf record;
  if (base::Status s = readTelemetryConf(ctx, &record); !s.ok()) {
    const std::string line =
        StrCat("Error in reading Server GUID from conf file, err : ", s.message());
    ctx.Log(line);
    return {kExitLocalConfig, line};
  }
  if (record.GUID.empty()) {
    if (base::Status s = GenerateAndStoreServerGUID(ctx, &record); !s.ok()) {
      ctx.Log("Error in setting the GUID, exiting...");
      return {kExitLocalConfig,
              StrCat("Error in setting the GUID, exiting... (", s.message(), ")")};
    }
  }
  state.set_server_guid(record.GUID);

  // The telemetry server.
  report.PhaseBegins(Phase::kDiscovering);
  std::string address;
  std::string last_failure;
  if (!DiscoverWithRetries(ctx, record, steps, report, &address, &last_failure)) {
    return {kExitNoTelemetryServer, last_failure};
  }
  state.set_telemetry_server_addr(address);

  // From here on RPC calls may arrive.
  steps.start_rpc_server();

  // The agent port.
  base::Result<std::string> port = readConfigFile(ctx);
  if (port.ok()) {
    state.set_agent_port(*port);
  } else {
    ctx.Log(StrCat("Error while reading conf file err :", port.status().message(),
                   ", proceeding with default port"));
    state.set_agent_port(kDefaultAgentPort);
  }

  // Registration, and the opt-in it answers.
  report.PhaseBegins(Phase::kRegistering);
  RegistrationResult registered =
      RegisterAndReport(report, steps.register_with_telemetry_server, state.telemetry_server_addr(),
                        state.agent_port());
  if (!registered.status.ok()) {
    ctx.Log("Cannot register to telemetry server. Exiting.");
    return {kExitNoTelemetryServer, StrCat("Cannot register to telemetry server. Exiting. (",
                                           registered.status.message(), ")")};
  }
  // The answer's opt-in against start-up's own record (as read, or "no"
  // once discovery stored that), byte for byte. A peer may have changed the
  // file meanwhile: this write comes later and stands (the writers' lock
  // keeps the two whole). Its outcome is not examined: a failed write logs
  // its lines.
  if (registered.opt_in != record.OptIn) {
    ctx.Log(StrCat("Opt-in information is set to ", registered.opt_in));
    (void)UpdateOptinConfigInfo(ctx, record.GUID, registered.opt_in);
  }

  // Started: serve until SIGINT or SIGTERM. status.json and the service
  // manager say so before the log does, so whoever sees the line sees the
  // phase too.
  report.PhaseBegins(Phase::kServing);
  ctx.Log("Agent started Successfully");
  waitForSignal(ctx);
  return {kExitShutdown, "Shutting down Telemetry agent"};
}

}  // namespace

RegistrationResult RegisterAndReport(StatusReport& report, const RegisterFunction& register_with,
                                     const std::string& telemetry_server_addr,
                                     const std::string& agent_port) {
  const int number = report.RegistrationBegins(agent_port);
  RegistrationResult r =
      register_with(telemetry_server_addr, agent_port, [&](const RegistrationRetry& retry) {
        report.RegistrationRetrying(number, retry.attempt, retry.status, retry.error);
      });
  report.RegistrationEnded(number, r.status.ok(), r.attempts, r.last_status,
                           r.status.ok() ? r.opt_in : r.status.message());
  return r;
}

int RunAgent(const telemetry::Context& ctx, AgentState& state, const StartupSteps& steps,
             StatusReport& report) {
  Ending ending = RunStartupAndServe(ctx, state, steps, report);
  report.ProcessEnds(ending.status, std::move(ending.cause));
  return ending.status;
}

Invocation ParseArguments(int argc, const char* const* argv) {
  if (argc <= 1) return Invocation::kRun;
  if (argc > 2) return Invocation::kUsageError;
  std::string_view arg = argv[1];
  if (arg == "--version") return Invocation::kVersion;
  if (arg == "--help") return Invocation::kHelp;
  return Invocation::kUsageError;
}

std::string VersionText() { return StrCat("telemetry-agent ", telemetry::AgentVersion(), "\n"); }

std::string UsageText() {
  return StrCat(
      "Usage: telemetry-agent [--version | --help]\n"
      "\n"
      "The telemetry agent: finds this server's telemetry server in the directory,\n"
      "registers there and serves the telemetry RPC interface on TCP port ",
      telemetry::kRpcPort,
      ".\n"
      "It takes no options: every path, port and wait is fixed (see telemetry-agent(8)).\n"
      "It runs as the systemd service telemetry-agent; telemetry-agent-ctl status and\n"
      "telemetry-agent-ctl check tell how it is doing.\n"
      "\n"
      "  --version  print the version and exit\n"
      "  --help     print this help and exit\n");
}

base::Result<base::UniqueFd> TakeInstanceLock(const telemetry::Context& ctx) {
  auto failed = [&ctx](const base::Status& s) {
    return base::Status::Error(StrCat("telemetry-agent: cannot take the instance lock ",
                                      ctx.paths.pid_file, ": ", s.message()));
  };
  if (base::Status s = ctx.env->MakeDirectory(ctx.paths.run_dir, kRunDirMode); !s.ok()) {
    return failed(s);
  }
  base::Result<base::UniqueFd> lock = ctx.env->TryLockFile(ctx.paths.pid_file, kPidFileMode);
  if (!lock.ok()) return failed(lock.status());
  if (!lock->valid()) {
    // The holder writes its pid just after it takes the lock: the file may
    // still be empty.
    base::Result<std::string> text = ctx.env->ReadFile(ctx.paths.pid_file);
    std::string pid;
    if (text.ok()) {
      for (char c : *text) {
        if (c < '0' || c > '9') break;
        pid += c;
      }
    }
    return base::Status::Error(
        pid.empty() ? std::string("telemetry-agent: another instance is running")
                    : StrCat("telemetry-agent: another instance is running (pid ", pid, ")"));
  }
  if (base::Status s =
          ctx.env->RewriteOpenFile(*lock, ctx.paths.pid_file, StrCat(ctx.env->ProcessId(), "\n"));
      !s.ok()) {
    return failed(s);
  }
  return lock;
}

}  // namespace agent
