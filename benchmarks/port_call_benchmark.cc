// Small calls through the agent's real Handler against a plain Go net/rpc
// server, and the memory of both at rest.
//
//   port_call_benchmark [--rounds=N]   runs the comparison, prints the figures
//   port_call_benchmark --agent ROOT   (internal) the agent's endpoint
//
// The agent's side is a process serving Handler with the agent's method
// bodies (AgentMethods) through ServeRpcEndpoint, its files below a temporary
// directory; every call re-opens the log as the agent does. The Go side is
// tests/goclient "serve" with a log file: each call opens its log again and
// makes it the log's destination, as the design has every call do, and
// UpdateAgentConfig logs its argument. The load is the Go peer's "bench":
// 10,000 Handler.UpdateAgentConfig calls with the port already in use (so
// no registration follows), over 50 connections, one call after another on
// each. Both servers run at once and are measured in turns, so both see the
// same load on the machine.
//
// The figure that counts is the CPU time each server process spends per
// call (user and system, from /proc/<pid>/stat, summed over the rounds):
// on a small machine the client bounds the wall time of both. The rate of
// the best round of each is printed too.
//
// At rest (after start-up, before any call, and again after the load):
// RssAnon (the process's private memory), RssFile (mapped files: the
// program and its shared libraries), Pss (the shared pages divided among
// their users) and the threads.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "benchmarks/bench_agent.h"
#include "platform/env/child_process.h"
#include "platform/env/env.h"
#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "tests/util/test_context.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGoClient = GOCLIENT;  // empty when Go is missing

constexpr const char* kPort = "8001";
constexpr int kConnections = 50;
constexpr int kCallsPerConnection = 200;  // 10,000 calls in all
constexpr int kWindow = 1;                // one call after another

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "port_call_benchmark: " << what << std::endl;
  std::exit(1);
}

int RunAgent(const std::string& root) {
  bench::AgentContext agent(root);
  agent::AgentState state;
  state.set_server_guid("0b7f2a1c-3d4e-4f50-8a6b-7c8d9e0f1a2b");
  state.set_agent_port(kPort);
  agent::AgentMethods methods(agent.ctx(), state, [](const std::string&, const std::string&) {});
  return bench::ServeUntilInputCloses(agent.ctx(), methods);
}

struct Memory {
  double rss_anon_kb = 0;
  double rss_file_kb = 0;
  double pss_kb = 0;
  int threads = 0;
};

double FieldKb(const std::string& file, std::string_view name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size()));
  }
  return 0;
}

Memory MemoryOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Memory m;
  m.rss_anon_kb = FieldKb(proc + "/status", "RssAnon:");
  m.rss_file_kb = FieldKb(proc + "/status", "RssFile:");
  m.threads = static_cast<int>(FieldKb(proc + "/status", "Threads:"));
  m.pss_kb = FieldKb(proc + "/smaps_rollup", "Pss:");
  return m;
}

// A child that ends when its input closes (see env::PipedChild); exits when
// it cannot be started.
std::unique_ptr<env::PipedChild> StartChild(const std::vector<std::string>& argv) {
  std::unique_ptr<env::PipedChild> child = env::PipedChild::Start(argv);
  if (!child) Die("cannot start " + argv[0]);
  return child;
}

// CPU time the process has used so far (its threads, live and ended), in
// milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command's closing parenthesis: state is field 3, utime 14,
  // stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One round of the Go peer's load against `address`: calls per second.
double Round(const std::string& address) {
  const auto peer =
      StartChild({kGoClient, address, "bench", std::to_string(kConnections),
                  std::to_string(kCallsPerConnection), std::to_string(kWindow), "port", kPort});
  std::string line = peer->ReadLine();  // "calls=... failures=0 ... calls_per_second=N"
  size_t at = line.find("calls_per_second=");
  if (at == std::string::npos || line.find("failures=0") == std::string::npos) {
    Die("load against " + address + " failed: \"" + line + "\"");
  }
  return std::stod(line.substr(at + 17));
}

void PrintMemory(const char* who, const char* when, const Memory& m) {
  std::printf("  %-16s %-11s RssAnon %6.0f kB  RssFile %6.0f kB  Pss %6.0f kB  threads %d\n", who,
              when, m.rss_anon_kb, m.rss_file_kb, m.pss_kb, m.threads);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--agent") return RunAgent(argv[2]);
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      Die("unknown argument " + std::string(arg));
    }
  }
  if (kGoClient[0] == '\0' || ::access(kGoClient, X_OK) != 0) {
    std::cout << "port_call_benchmark: the Go peer was not built; skipped" << std::endl;
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  env::TempDir root;
  telemetry::Paths paths = telemetry::Paths::RootedAt(root.path());
  telemetry::testing::MakeParentDirs(paths);

  const auto agent = StartChild({bench::SelfPath(), "--agent", root.path()});
  const auto go = StartChild({kGoClient, "serve", "0", root.path() + "/go-server.log"});
  const std::string agent_line = agent->ReadLine();
  const std::string go_line = go->ReadLine();
  if (agent_line.rfind("listening ", 0) != 0) Die("agent did not start: \"" + agent_line + "\"");
  if (go_line.rfind("listening ", 0) != 0) Die("Go server did not start: \"" + go_line + "\"");
  const std::string agent_address = "127.0.0.1:" + agent_line.substr(10);
  const std::string go_address = go_line.substr(10);
  std::this_thread::sleep_for(300ms);  // let both settle
  const Memory agent_rest = MemoryOf(agent->pid());
  const Memory go_rest = MemoryOf(go->pid());

  double agent_best = 0, go_best = 0;
  double agent_cpu_ms = 0, go_cpu_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    double before = CpuMs(agent->pid());
    agent_best = std::max(agent_best, Round(agent_address));
    agent_cpu_ms += CpuMs(agent->pid()) - before;
    before = CpuMs(go->pid());
    go_best = std::max(go_best, Round(go_address));
    go_cpu_ms += CpuMs(go->pid()) - before;
  }
  const double calls = static_cast<double>(rounds) * kConnections * kCallsPerConnection;
  std::this_thread::sleep_for(300ms);
  const Memory agent_after = MemoryOf(agent->pid());
  const Memory go_after = MemoryOf(go->pid());

  std::printf("Memory (at rest after start-up, then after the load):\n");
  PrintMemory("agent endpoint", "at rest", agent_rest);
  PrintMemory("Go net/rpc", "at rest", go_rest);
  PrintMemory("agent endpoint", "after load", agent_after);
  PrintMemory("Go net/rpc", "after load", go_after);
  std::printf("  RssAnon ratio at rest (agent / Go): %.2f\n",
              agent_rest.rss_anon_kb / std::max(1.0, go_rest.rss_anon_kb));
  std::printf("Port calls (%d over %d connections, one after another on each; %d rounds):\n",
              kConnections * kCallsPerConnection, kConnections, rounds);
  std::printf("  agent endpoint  CPU %6.1f us/call  best %8.0f calls/s\n",
              1000.0 * agent_cpu_ms / calls, agent_best);
  std::printf("  Go net/rpc      CPU %6.1f us/call  best %8.0f calls/s\n",
              1000.0 * go_cpu_ms / calls, go_best);
  std::printf("  CPU per call, agent / Go: %.2f (target <= 0.67)\n",
              agent_cpu_ms / std::max(1.0, go_cpu_ms));
  return 0;
}
