// The telemetry agent: no command line, no environment settings; every path,
// port and wait is fixed. main builds the real environment and the log, and
// hands them to the start-up sequence.
#include <cstdlib>

#include "platform/env/env.h"
#include "platform/env/paths.h"
#include "platform/log/logger.h"
#include "telemetry/agent/main/startup.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"

int main() {
  env::Env& real_env = env::RealEnv();
  logging::Logger log([&real_env] { return real_env.Now(); });
  telemetry::Context ctx{&real_env, &log, env::Paths::Production()};
  agent::AgentState state;

  agent::StartupSteps steps;
  steps.init_client = [] { return base::Status::Error("HTTPS client not available"); };
  steps.discover_telemetry = []() -> base::Result<std::string> {
    return base::Status::Error("directory discovery not available");
  };
  steps.start_rpc_server = [] {};
  steps.register_with_telemetry_server = [](const std::string&, const std::string&) {
    return agent::RegistrationOutcome{base::Status::Error("registration not available"), ""};
  };

  int status = agent::RunAgent(ctx, state, steps);
  // Ends at once: RPC calls still running are cut off with the process.
  std::_Exit(status);
}
