// The telemetry agent: no command line, no environment settings; every path,
// port and wait is fixed. main builds the real environment, the log and the
// process-wide state, and hands them to the start-up sequence.
#include <malloc.h>

#include <cstdlib>
#include <thread>

#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/main/startup.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/starthttp/init_client.h"
#include "telemetry/agent/starthttp/registration.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/dolv/dolv/discovery.h"
#include "telemetry/shared/context.h"
#include "telemetry/shared/paths.h"

int main() {
  env::Env& real_env = env::RealEnv();
  logging::Logger log([&real_env] { return real_env.Now(); });
  // Lives for the whole process: RPC threads use it until the process ends.
  static const telemetry::Context ctx{&real_env, &log, telemetry::Paths::Production()};
  static agent::AgentState state;

  auto register_with = [](const std::string& address, const std::string& port) {
    agent::RegistrationResult r = agent::RegisterWithTelemetryServer(ctx, state, address, port);
    // A registration (start-up's last big step, or a port update's) leaves
    // freed heap behind from its TLS handshake and answer; the agent mostly
    // idles afterwards, so that memory goes back to the system now.
    malloc_trim(0);
    return agent::RegistrationOutcome{std::move(r.status), std::move(r.opt_in)};
  };
  static agent::AgentMethods methods(
      ctx, state,
      [register_with](const std::string& a, const std::string& p) { (void)register_with(a, p); });
  // The RPC endpoint with the agent's method bodies, on port 65302, until
  // the process ends. It takes no arguments: all it uses lives as long.
  auto setUpRPCServer = [] { agent::ServeRpcEndpoint(ctx, methods); };

  agent::StartupSteps steps;
  steps.init_client = [] { return agent::InitClient(ctx, state); };
  steps.discover_telemetry = [] { return dolv::DiscoverTelemetry(ctx); };
  steps.start_rpc_server = [setUpRPCServer] { std::thread(setUpRPCServer).detach(); };
  steps.register_with_telemetry_server = register_with;

  int status = agent::RunAgent(ctx, state, steps);
  // A configuration write under way is let finish (it takes one fsync), so
  // the file is never left with a temporary beside it; then the process
  // ends at once: RPC calls still running are cut off with it.
  agent::StopConfWritesForExit();
  std::_Exit(status);
}
