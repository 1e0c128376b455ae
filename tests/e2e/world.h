#ifndef TESTS_E2E_WORLD_H_
#define TESTS_E2E_WORLD_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "telemetry/common/paths.h"
#include "tests/e2e/e2e_util.h"

namespace e2e {

// How a world differs from the standard one (world/make_world.sh): the
// directory names the telemetry server on ou=servers, slapd answers on 389
// and 636, the telemetry server answers 200 {"opt-in":"yes"}, and the
// agent's configuration holds opt-in "no" and no GUID.
struct WorldOptions {
  bool telemetry_server_info = true;  // false: make_world --no-telemetry-server-info
  bool ldaps = true;                  // false: start_world --no-ldaps
  std::vector<std::string> answers;   // "STATUS BODY": the telemetry server's first answers
  std::string opt_in = "no";          // stored in the agent's configuration before start
};

// A world whose directory names no telemetry server, with opt-in "yes"
// stored (so that storing "no" shows).
WorldOptions NoTelemetryServerNamed();

// One request the telemetry server received (world/registrations.jsonl).
struct Registration {
  std::string method;
  std::string path;
  std::string body;
  std::string client_subject;  // "organizationName=acme,commonName=agent.sandbox.test"
  std::string host;            // headers
  std::string content_type;
  std::string content_length;
};

// The directory, the telemetry server and the agent, inside the sandbox.
// REQUIRES: runs inside sandbox.sh ROOT --net (the agent's fixed paths are
// those below ROOT). Not thread-safe.
class World {
 public:
  explicit World(std::string root);
  // Kills the agent if it still runs and stops the servers.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Lays the world out and starts slapd and the telemetry server.
  base::Status Start(const WorldOptions& options);
  // Starts the shipped agent binary; its output goes to world/run. With
  // `confined`, it runs under the unit's confinement (confined.sh), with
  // the same pid.
  Child& StartAgent(bool confined = false);
  Child& agent() { return *agent_; }

  // Waits until the log holds a line whose message contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits until the agent catches SIGINT and SIGTERM (/proc/PID/status).
  // It subscribes only after logging "Agent started Successfully"; until
  // then either signal ends it at once.
  bool WaitUntilAgentCatchesSignals(std::chrono::milliseconds limit) const;
  // The log's messages: its lines without the "YYYY/MM/DD HH:MM:SS " prefix
  // (a line without that prefix is kept whole, marked "BAD PREFIX: ").
  std::vector<std::string> LogMessages() const;
  std::string TelemetryConf() const;
  std::vector<Registration> Registrations() const;
  // Runs the Go net/rpc peer against the agent (127.0.0.1:65302) with
  // `args` after the address; gives its exit status and output.
  Finished GoPeer(const std::vector<std::string>& args) const;
  // Runs the operator tool with `args`.
  Finished Ctl(const std::vector<std::string>& args) const;
  // Runs the agent binary again, to its end, with `args`.
  Finished SecondAgent(const std::vector<std::string>& args) const;
  // The agent's status file (/run/telemetry-agent/status.json).
  std::string StatusFile() const;

  // Everything worth seeing when a test fails: the agent's standard error
  // and log, the requests received and the servers' output.
  std::string Diagnostics() const;

  const telemetry::Paths& paths() const { return paths_; }
  const std::string& root() const { return root_; }

 private:
  const std::string root_;
  const std::string run_dir_;
  const telemetry::Paths paths_;
  bool started_ = false;
  std::unique_ptr<Child> agent_;
};

// The Go peer's binary, or "" when the build has no Go toolchain.
std::string GoPeerBinary();

}  // namespace e2e

#endif  // TESTS_E2E_WORLD_H_
