#ifndef TELEMETRY_AGENT_MAIN_STARTUP_H_
#define TELEMETRY_AGENT_MAIN_STARTUP_H_

#include <functional>
#include <string>

#include "platform/base/status.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"

namespace agent {

// Exit statuses of the process, and only main ends it.
enum ExitStatus : int {
  kExitShutdown = 0,           // SIGINT or SIGTERM after start-up completed
  kExitLocalConfig = 1,        // log file, telemetry configuration or GUID store failed
  kExitNoTelemetryServer = 32  // no telemetry server found, or registration failed
};

struct RegistrationOutcome {
  base::Status status;
  std::string opt_in;  // the answer's opt-in; empty on failure
};

// The start-up steps that other subsystems provide, called in their place.
// Each must be set; a step whose subsystem is missing must fail plainly.
struct StartupSteps {
  std::function<base::Status()> init_client;
  std::function<base::Result<std::string>()> discover_telemetry;
  // Starts the RPC service in a task of its own and returns at once.
  std::function<void()> start_rpc_server;
  std::function<RegistrationOutcome(const std::string& telemetry_server_addr,
                                    const std::string& agent_port)>
      register_with_telemetry_server;
};

// Runs the start-up sequence, waits for SIGINT/SIGTERM and returns the exit
// status. Returns early with kExitLocalConfig or kExitNoTelemetryServer when
// start-up fails. Lines go to ctx.log, whose destination becomes the log file.
int RunAgent(const telemetry::Context& ctx, AgentState& state, const StartupSteps& steps);

}  // namespace agent

#endif  // TELEMETRY_AGENT_MAIN_STARTUP_H_
