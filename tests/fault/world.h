#ifndef TESTS_FAULT_WORLD_H_
#define TESTS_FAULT_WORLD_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/env/test_env.h"
#include "telemetry/agent/main/startup.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/agent/status/status_report.h"
#include "tests/util/test_context.h"

namespace fault {

inline constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// The opt-in that every flow writes: the registration's answer, the peer's
// change.
inline constexpr char kNewOptIn[] = "yes";

// A telemetry data file of the fixture: its path below the data directory
// and the service it names, which marks it in a document; a file without
// one is no JSON and is rejected by a collection.
struct DataFile {
  std::string path;
  std::string service;
  std::string Content() const;
};

// The agent's files below a temporary directory, as every flow finds them:
// three data files (one of them no JSON), the telemetry configuration
// without a GUID, the runtime directory, the log open. The directory is on
// a memory file system where there is one (/dev/shm): every configuration
// and status write syncs, and the sweeps' thousands of them on a busy disk
// would take minutes. The fake clock is years before the files'
// times, so no file counts as one that may still be being written. The
// signal wait returns at once, so a whole start-up runs to its end.
class World {
 public:
  World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  env::TestEnv& env() { return t.env; }
  const telemetry::Context& ctx() { return t.ctx; }
  const telemetry::Paths& paths() { return t.paths; }

  // Adds a data file (its folders made) below the data directory, or below
  // the agent's staging folder (made 0700 when missing).
  void Drop(const DataFile& file);
  void DropStaged(const DataFile& file);
  const std::vector<DataFile>& files() const { return files_; }
  // The configuration file's text before the flow.
  const std::string& initial_conf() const { return initial_conf_; }
  void SetConf(const std::string& text);

  // A collection's document that reached its peer: kept in a file, so that
  // what a killed child process delivered counts too.
  void Deliver(const std::string& document);
  std::vector<std::string> Delivered() const;

  // Runs `f` with standard error going to a file of the world: lines from
  // before the log is open, and the log re-open's failures.
  void WithStandardErrorCaptured(const std::function<void()>& f);
  // The log files (the current and rotated ones) and what went to standard
  // error, together.
  std::string LogAndStandardError() const;

  // Every file and folder below the root but the log, the captured standard
  // error and the delivered documents: path (a folder's ending in "/") and
  // content.
  std::map<std::string, std::string> AgentEntries() const;
  // The same, comparable between worlds: numbered folders (a collection's
  // in staging) shown as "*", a GUID as "<guid>".
  std::map<std::string, std::string> Snapshot() const;

  // The start-up steps: discovery and registration succeed (the answer's
  // opt-in is kNewOptIn), the RPC task's first work (putting back staged
  // files) runs in place.
  agent::StartupSteps Steps();

  // One collection through the agent's method bodies; `meanwhile` runs
  // while its reply is on its way, which is then delivered (the document
  // kept, the files settled) or not.
  agent::MethodOutcome Collect(bool delivered, const std::function<void()>& meanwhile = nullptr);

  env::TempDir root;
  telemetry::testing::TestContext t;
  agent::AgentState state;
  agent::StatusReport report;

 private:
  std::vector<DataFile> files_;
  std::string initial_conf_;
  int delivered_count_ = 0;
};

// What is wrong after a flow, one text each (none: all is well).
using Problems = std::vector<std::string>;

// Every data file of the fixture is, with its content unchanged, among the
// agent's files (in the data directory or in staging, under any name), or
// went out in a delivered document (its service there), or, not being JSON,
// was rejected by a delivered collection.
Problems CheckDataFiles(World& w);
// The configuration file holds its text from before, or a whole new one:
// in the written form, with the old opt-in or kNewOptIn, and the old GUID
// (a new one when there was none); no temporary file is left beside it or
// the status file, unless the process was killed (`crashed`: a write cut
// short leaves one, for the next start to remove); the status file (when
// there is one) is a whole JSON object.
Problems CheckWrittenFiles(World& w, bool crashed = false);
// Once every file is delivered: each valid data file went out at least
// once, and no data file is left anywhere (nor anything in the data
// directory).
Problems CheckAllDelivered(World& w);

// Start-up recovery and a delivered collection, as the next start of the
// agent does them; then CheckAllDelivered.
Problems SweepUp(World& w);

}  // namespace fault

#endif  // TESTS_FAULT_WORLD_H_
