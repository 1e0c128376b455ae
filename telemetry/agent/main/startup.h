#ifndef TELEMETRY_AGENT_MAIN_STARTUP_H_
#define TELEMETRY_AGENT_MAIN_STARTUP_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"
#include "telemetry/agent/starthttp/registration.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/agent/status/status_report.h"
#include "telemetry/common/context.h"

namespace agent {

// Exit statuses of the process, and only main ends it.
enum ExitStatus : int {
  kExitShutdown = 0,           // SIGINT or SIGTERM after start-up completed
  kExitLocalConfig = 1,        // log file, telemetry configuration or GUID store failed
  kExitNoTelemetryServer = 32  // no telemetry server found, or registration failed
};

// A registration with the telemetry server at `telemetry_server_addr`
// announcing `agent_port`, telling `on_retry` of each retry
// (RegisterWithTelemetryServer, or a test's stand-in).
using RegisterFunction = std::function<RegistrationResult(const std::string& telemetry_server_addr,
                                                          const std::string& agent_port,
                                                          const OnRegistrationRetry& on_retry)>;

// Runs one registration, start-up's or a port update's, through `register_with`
// and reports it to `report`: when it begins, at each retry and when it
// ends, before returning, so that whoever waits for it finds its outcome in
// the status file.
RegistrationResult RegisterAndReport(StatusReport& report, const RegisterFunction& register_with,
                                     const std::string& telemetry_server_addr,
                                     const std::string& agent_port);

// The start-up steps that other subsystems provide, called in their place.
// Each must be set; a step whose subsystem is missing must fail plainly.
struct StartupSteps {
  std::function<base::Status()> init_client;
  // Once the log is open: what the certificate files hold and what is wrong
  // with them, one line each (InitClient's own lines went to standard
  // error).
  std::function<std::vector<std::string>()> check_client;
  std::function<base::Result<std::string>()> discover_telemetry;
  // Starts the RPC service in a task of its own and returns at once.
  std::function<void()> start_rpc_server;
  RegisterFunction register_with_telemetry_server;
};

// Runs the start-up sequence, waits for SIGINT/SIGTERM and returns the exit
// status. Returns early with kExitLocalConfig or kExitNoTelemetryServer when
// start-up fails. Lines go to ctx.log, whose destination becomes the log file.
// Each phase, discovery attempt and registration goes to `report` (the
// status file and the service manager); the last phase is always
// "stopping", written together with the exit status and the line that says
// why (StatusReport::ProcessEnds).
int RunAgent(const telemetry::Context& ctx, AgentState& state, const StartupSteps& steps,
             StatusReport& report);

// The command line: none at all runs the agent; --version and --help print
// and end with status 0; anything else is a usage error (status 2).
enum class Invocation { kRun, kVersion, kHelp, kUsageError };
Invocation ParseArguments(int argc, const char* const* argv);
// "telemetry-agent 1.0.0\n".
std::string VersionText();
// What --help prints (and a usage error prints on standard error).
std::string UsageText();

// Makes sure this is the only agent: makes ctx.paths.run_dir (0755) when it
// is missing, locks ctx.paths.pid_file for as long as the returned
// descriptor stays open, and writes this process's pid into it. Touches
// nothing else. When another agent holds the lock, fails with
// "telemetry-agent: another instance is running (pid N)" (without the pid
// when the file does not give one); other failures name the path and the
// reason. The text is the line to print on standard error.
base::Result<base::UniqueFd> TakeInstanceLock(const telemetry::Context& ctx);

}  // namespace agent

#endif  // TELEMETRY_AGENT_MAIN_STARTUP_H_
