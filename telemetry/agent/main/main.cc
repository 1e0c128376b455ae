// The telemetry agent: no options (only --version and --help), no
// environment settings; every path, port and wait is fixed. main makes sure
// it is the only agent, builds the real environment, the log and the
// process-wide state, and hands them to the start-up sequence.
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "platform/memory/allocator.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/main/startup.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/methods/collection.h"
#include "telemetry/agent/methods/staging.h"
#include "telemetry/agent/starthttp/client_check.h"
#include "telemetry/agent/starthttp/init_client.h"
#include "telemetry/agent/starthttp/registration.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/agent/status/status_report.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "telemetry/common/timing.h"
#include "telemetry/dolv/dolv/discovery.h"

namespace {

void Print(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  memory::SetUpAllocator();
  switch (agent::ParseArguments(argc, argv)) {
    case agent::Invocation::kRun: break;
    case agent::Invocation::kVersion: Print(STDOUT_FILENO, agent::VersionText()); return 0;
    case agent::Invocation::kHelp: Print(STDOUT_FILENO, agent::UsageText()); return 0;
    case agent::Invocation::kUsageError:
      Print(STDERR_FILENO, "telemetry-agent: takes no arguments but --version or --help\n\n");
      Print(STDERR_FILENO, agent::UsageText());
      return 2;
  }

  env::Env& real_env = env::RealEnv();
  logging::Logger log([&real_env] { return real_env.Now(); });
  const auto started = real_env.Now();
  // Live for the whole process: RPC threads use them until the process ends.
  static telemetry::Metrics metrics(started);
  // The one work pool: every method call, the collections' parallel work
  // and settling run on it; the RPC endpoint's event loop hands work to it.
  static tasks::Pool pool({.max_threads = telemetry::kWorkThreads,
                           .idle_life = std::chrono::duration_cast<std::chrono::milliseconds>(
                               telemetry::kWorkThreadIdleLife)});
  static const telemetry::Context ctx{&real_env, &log, telemetry::Paths::Production(), &metrics,
                                      &pool};

  // One agent at a time, decided before the log, the spool or the
  // configuration is touched. The lock lasts until the process ends.
  static base::Result<base::UniqueFd> instance_lock = agent::TakeInstanceLock(ctx);
  if (!instance_lock.ok()) {
    Print(STDERR_FILENO, instance_lock.status().message() + "\n");
    return agent::kExitLocalConfig;
  }

  static agent::AgentState state;
  static agent::StatusReport report(ctx, started);

  auto register_with = [](const std::string& address, const std::string& port,
                          const agent::OnRegistrationRetry& on_retry) {
    agent::RegistrationResult r =
        agent::RegisterWithTelemetryServer(ctx, state, address, port, on_retry);
    // A registration (start-up's last big step, or a port update's) leaves
    // freed heap behind from its TLS handshake and answer; the agent mostly
    // idles afterwards, so that memory goes back to the system now.
    memory::ReturnFreeMemory();
    return r;
  };
  // A port update registers again with the new port, which the method then
  // keeps as the agent port. Its outcome is in the status file before the
  // update's reply goes out (telemetry-agent-ctl port reads it there).
  static agent::AgentMethods methods(ctx, state,
                                     [register_with](const std::string& a, const std::string& p) {
                                       (void)agent::RegisterAndReport(report, register_with, a, p);
                                     });
  // The RPC endpoint with the agent's method bodies, on port 65302, until
  // the process ends. It takes no arguments: all it uses lives as long.
  // Data files that an earlier run had taken for a collection but not
  // handed over (it was killed meanwhile) go back to the spool first.
  auto setUpRPCServer = [] {
    agent::RecoverStagedFiles(ctx);
    agent::ServeRpcEndpoint(ctx, methods);
  };

  agent::StartupSteps steps;
  steps.init_client = [] { return agent::InitClient(ctx, state); };
  steps.check_client = [] { return agent::CheckClientFiles(ctx); };
  steps.discover_telemetry = [] { return dolv::DiscoverTelemetry(ctx); };
  steps.start_rpc_server = [setUpRPCServer] { std::thread(setUpRPCServer).detach(); };
  steps.register_with_telemetry_server = register_with;

  int status = agent::RunAgent(ctx, state, steps, report);
  // A collection settling now (its files being deleted once delivered, or
  // put back) is let finish, with its summary line, so that no delivered
  // file is handed out again after the next start; one that would settle
  // later keeps its files in staging, which the next start empties.
  agent::StopSettlingForExit(telemetry::kExitSettlingLimit);
  // A configuration write under way is let finish (it takes one fsync), so
  // the file is never left with a temporary beside it; then the process
  // ends at once: RPC calls still running are cut off with it.
  agent::StopConfWritesForExit();
  std::_Exit(status);
}
