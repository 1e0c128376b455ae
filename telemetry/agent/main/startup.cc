#include "telemetry/agent/main/startup.h"

#include <unistd.h>

#include "platform/base/str_util.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/shared/error_kind.h"
#include "telemetry/shared/timing.h"

namespace agent {
namespace {

using base::StrCat;

constexpr mode_t kLogFileMode = 0666;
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

// The discovery loop: two attempts, each failure followed by a wait that
// doubles. Returns the address, or nothing when start-up must end.
bool DiscoverWithRetries(const telemetry::Context& ctx, TelemetryConf& record,
                         const StartupSteps& steps, std::string* address) {
  std::chrono::seconds wait = telemetry::kFirstDiscoveryWait;
  for (int failures = 0;;) {
    base::Result<std::string> found = steps.discover_telemetry();
    if (found.ok()) {
      *address = std::move(found).value();
      return true;
    }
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

int RunAgent(const telemetry::Context& ctx, AgentState& state, const StartupSteps& steps) {
  // The log is not open yet: InitClient's lines go to standard error.
  (void)steps.init_client();

  // The log file.
  base::Result<base::UniqueFd> log_file = ctx.env->OpenForAppend(ctx.paths.log_file, kLogFileMode);
  if (!log_file.ok()) {
    WriteStandardError(StrCat("Failed to open log file. ", log_file.status().message(), "\n"));
    return kExitLocalConfig;
  }
  ctx.log->SetDestination(std::move(log_file).value());

  // The server's identity: the GUID, made and stored when missing.
  TelemetryConf record;
  if (base::Status s = readTelemetryConf(ctx, &record); !s.ok()) {
    ctx.Log(StrCat("Error in reading Server GUID from conf file, err : ", s.message()));
    return kExitLocalConfig;
  }
  if (record.GUID.empty()) {
    if (base::Status s = GenerateAndStoreServerGUID(ctx, &record); !s.ok()) {
      ctx.Log("Error in setting the GUID, exiting...");
      return kExitLocalConfig;
    }
  }
  state.set_server_guid(record.GUID);

  // The telemetry server.
  std::string address;
  if (!DiscoverWithRetries(ctx, record, steps, &address)) return kExitNoTelemetryServer;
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
  RegistrationOutcome registered =
      steps.register_with_telemetry_server(state.telemetry_server_addr(), state.agent_port());
  if (!registered.status.ok()) {
    ctx.Log("Cannot register to telemetry server. Exiting.");
    return kExitNoTelemetryServer;
  }
  // The answer's opt-in is compared with the file as it is, under the
  // writers' lock: RPC calls run since the service started, and a peer
  // may have changed the opt-in while registration ran. Such a change is
  // newer than what start-up read and stands; otherwise the file takes the
  // answer. Its outcome is not examined (a failed write logs its line).
  (void)UpdateTelemetryConf(
      ctx, [&](const base::Result<TelemetryConf>& now) -> std::optional<TelemetryConf> {
        // A file that can no longer be read is taken as start-up knew it.
        const std::string& stored = now.ok() ? now->OptIn : record.OptIn;
        if (stored != record.OptIn || registered.opt_in == stored) return std::nullopt;
        ctx.Log(StrCat("Opt-in information is set to ", registered.opt_in));
        return TelemetryConf{registered.opt_in, record.GUID};
      });

  // Started: serve until SIGINT or SIGTERM.
  ctx.Log("Agent started Successfully");
  waitForSignal(ctx);
  return kExitShutdown;
}

}  // namespace agent
