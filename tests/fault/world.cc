/*
 * Builds a small file tree for the agent, calls the agent's code in this process and checks that
 * no data file gets lost. Drop and DropStaged write a file and record it in files_; Collect stores
 * what it hands over as documents in the tree. The checks then look for each recorded file among
 * the agent's entries and those documents. SweepUp comes last, as it starts the agent anew and
 * collects, which changes the state the other checks look at.
 */
#include "tests/fault/world.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/methods/drain_for_test.h"
#include "telemetry/agent/methods/staging.h"

namespace fault {
namespace {

namespace fs = std::filesystem;
using base::StrCat;

// Files of the world that are the test's, not the agent's.
constexpr char kDeliveredDir[] = "/delivered";
constexpr char kStandardErrorFile[] = "/stderr";

// The quotes keep one name from matching inside a longer one: "svc-m1" with its quotes is not
// found in a document that holds only "svc-m10".
std::string Marker(const DataFile& f) { return StrCat("\"", f.service, "\""); }

// The regular files below `dir`, relative path and content.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code a missing directory gives an empty map instead of an exception, and an
  // error on the way ends the walk with what was found so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out[it->path().lexically_relative(dir).string()] = env::ReadTestFile(it->path().string());
    }
  }
  return out;
}

// Where the worlds live: a memory file system when there is one.
std::string RootParent() {
  constexpr char kMemory[] = "/dev/shm";
  // Creating entries in a directory takes both write and search permission on it.
  if (::access(kMemory, W_OK | X_OK) == 0) return kMemory;
  return fs::temp_directory_path().string();
}

}  // namespace

// The checks recognise a file by this text, not by its place, so each file needs its own service
// name, or its own path when it has none.
std::string DataFile::Content() const {
  if (service.empty()) return StrCat("not json: ", path);
  return StrCat(R"({"UMXService":")", service, R"(","timestamp":1700000000})");
}

World::World() : root(RootParent()), t(root.path()), report(t.ctx, t.env.Now()) {
  t.MakeDirs();
  fs::create_directories(t.paths.run_dir);
  t.OpenLog();
  t.env.RaiseSignal();
  state.set_server_guid(kGuid);
  state.set_telemetry_server_addr("10.1.2.3:19000");
  state.set_agent_port("8000");
  Drop({"a.json", "svc-a"});
  Drop({"b.json", "svc-b"});
  Drop({"c.json", ""});
  // No GUID is stored here, so a start-up has to make one, and CheckWrittenFiles then goes by its
  // length alone.
  SetConf(R"({"opt-in":"no"})");
  fs::create_directories(t.root + kDeliveredDir);
}

// files_ lives in this process: a file dropped in a forked child is on disk but not in the
// parent's list.
void World::Drop(const DataFile& file) {
  env::WriteTestFile(t.paths.data_dir + file.path, file.Content());
  files_.push_back(file);
}

void World::DropStaged(const DataFile& file) {
  fs::create_directories(t.paths.staging_dir);
  // Owner only, whatever the umask: a staging folder open to others makes the collection work in
  // place, as the CollectInPlace flow does on purpose.
  fs::permissions(t.paths.staging_dir, fs::perms::owner_all);
  env::WriteTestFile(t.paths.staging_dir + file.path, file.Content());
  files_.push_back(file);
}

void World::SetConf(const std::string& text) {
  env::WriteTestFile(t.paths.telemetry_conf, text);
  initial_conf_ = text;
}

// Kept on disk, not in memory, so that the parent can read what a child delivered before it was
// killed.
void World::Deliver(const std::string& document) {
  // Named by process too: a child's documents stay beside the parent's.
  env::WriteTestFile(StrCat(t.root, kDeliveredDir, "/", ::getpid(), ".", ++delivered_count_),
                     document);
}

// The order is that of the file names, not of delivery: a name ending in ".10" sorts before one
// ending in ".2".
std::vector<std::string> World::Delivered() const {
  std::vector<std::string> out;
  for (const auto& [name, content] : FilesBelow(t.root + kDeliveredDir)) out.push_back(content);
  return out;
}

void World::WithStandardErrorCaptured(const std::function<void()>& f) {
  // Redirects the descriptor itself, so direct writes to it are caught as well. Appending keeps
  // the text of earlier runs in the same world.
  base::UniqueFd file(::open((t.root + kStandardErrorFile).c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  base::UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(file.get(), STDERR_FILENO);
  f();
  ::dup2(saved.get(), STDERR_FILENO);
}

std::string World::LogAndStandardError() const {
  std::string out = env::ReadTestFile(t.root + kStandardErrorFile);
  const fs::path log(t.paths.log_file);
  for (const auto& [name, content] : FilesBelow(log.parent_path().string())) {
    // The prefix also takes in a log that was renamed, as the ReopenLog flow does by adding ".1".
    if (name.rfind(log.filename().string(), 0) == 0) out += content;
  }
  return out;
}

std::map<std::string, std::string> World::AgentEntries() const {
  const fs::path log(t.paths.log_file);
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(t.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = "/" + it->path().lexically_relative(t.root).string();
    if (path == kStandardErrorFile || path.rfind(kDeliveredDir, 0) == 0) continue;
    // Logs stay out: a logged failure would otherwise make Snapshot differ from the clean run, and
    // the fault sweep could not tell that the flow had absorbed it.
    if (it->path().parent_path() == log.parent_path() &&
        it->path().filename().string().rfind(log.filename().string(), 0) == 0) {
      continue;
    }
    if (it->is_directory()) {
      // Directories are listed too, with a slash at the end, so that an empty folder left behind
      // shows in a comparison.
      out[path + "/"] = "";
    } else {
      out[path] = env::ReadTestFile(it->path().string());
    }
  }
  return out;
}

std::map<std::string, std::string> World::Snapshot() const {
  static const std::regex kNumbered("/[0-9]+(/|$)");
  static const std::regex kGuidText("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : AgentEntries()) {
    out[std::regex_replace(path, kNumbered, "/*$1")] =
        std::regex_replace(content, kGuidText, "<guid>");
  }
  return out;
}

agent::StartupSteps World::Steps() {
  agent::StartupSteps steps;
  steps.init_client = [] { return base::Status::Ok(); };
  steps.check_client = [] { return std::vector<std::string>(); };
  steps.discover_telemetry = []() -> base::Result<std::string> {
    return std::string("10.1.2.3:19000");
  };
  // No server is started; the step does just the recovery of staged files, so that its file
  // operations are part of a start-up.
  steps.start_rpc_server = [this] { agent::RecoverStagedFiles(t.ctx); };
  steps.register_with_telemetry_server = [](const std::string&, const std::string&,
                                            const agent::OnRegistrationRetry&) {
    // Answers with the new opt-in value, one of the two that CheckWrittenFiles accepts.
    return agent::RegistrationResult{base::Status::Ok(), kNewOptIn, 1, 200};
  };
  return steps;
}

agent::MethodOutcome World::Collect(bool delivered, const std::function<void()>& meanwhile) {
  agent::AgentMethods methods(t.ctx, state, [](const std::string&, const std::string&) {});
  agent::Handler handler(t.ctx, methods);
  agent::MethodOutcome out = handler.GetTelemetryHandler(agent::GetHealthReq());
  const std::string document = out.document ? agent::Drain(*out.document) : out.reply.JsonBytes;
  // Stored before the fate below runs: a child killed in between leaves a document that accounts
  // for its files.
  if (delivered && !document.empty()) Deliver(document);
  if (meanwhile) meanwhile();
  // The fate settles the taken files, so meanwhile has to run before it to act while they are
  // still taken. Take may give an empty function.
  if (std::function<void()> fate = out.delivery.Take(delivered)) fate();
  return out;
}

Problems CheckDataFiles(World& w) {
  Problems problems;
  const std::map<std::string, std::string> kept = w.AgentEntries();
  const std::vector<std::string> delivered = w.Delivered();
  for (const DataFile& f : w.files()) {
    const std::string content = f.Content();
    bool found = false;
    for (const auto& [path, text] : kept) found = found || text == content;
    for (const std::string& doc : delivered) {
      // A file without a service is not JSON and has no marker to look for, so one delivered
      // document is enough to excuse it. With none delivered it must still be on disk.
      found = found || f.service.empty() || doc.find(Marker(f)) != std::string::npos;
    }
    if (!found) problems.push_back(StrCat("data file ", f.path, " lost"));
  }
  return problems;
}

Problems CheckWrittenFiles(World& w, bool crashed) {
  Problems problems;
  const std::string conf = env::ReadTestFile(w.paths().telemetry_conf);
  agent::TelemetryConf before;
  (void)agent::DecodeTelemetryConf(w.initial_conf(), &before);
  agent::TelemetryConf now;
  // Encoding what was decoded must give the same bytes, which rules out cut-off or trailing text.
  // The opt-in may be old or new, but a stored GUID must not change; a new one has 36 characters,
  // 32 digits and 4 hyphens.
  const bool whole = agent::DecodeTelemetryConf(conf, &now).ok() &&
                     agent::EncodeTelemetryConf(now) == conf &&
                     (now.OptIn == before.OptIn || now.OptIn == kNewOptIn) &&
                     (before.GUID.empty() ? now.GUID.size() == 36 : now.GUID == before.GUID);
  if (conf != w.initial_conf() && !whole) {
    problems.push_back(
        StrCat("the configuration file holds neither the old text nor a new one: ", conf));
  }
  // A write the process died in leaves its temporary file, which the next
  // start removes; any other run leaves nothing.
  for (const std::string* path : {&w.paths().telemetry_conf, &w.paths().status_file}) {
    if (crashed) break;
    const fs::path p(*path);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      // Picks names that continue the file's own, so "status.json.x" beside "status.json" is
      // reported and unrelated neighbours are not.
      if (name != p.filename().string() && name.rfind(p.filename().string(), 0) == 0) {
        problems.push_back(StrCat("left beside ", *path, ": ", name));
      }
    }
  }
  if (fs::exists(w.paths().status_file)) {
    const std::string status = env::ReadTestFile(w.paths().status_file);
    const json::Record any{"status", {}};
    if (status.empty() || status[0] != '{' || !json::ReadRecord(status, any).ok()) {
      problems.push_back(StrCat("status file not whole: ", status));
    }
  }
  return problems;
}

// Stricter than CheckDataFiles: a copy on disk no longer counts as kept but as left over, so this
// holds only after a successful collection.
Problems CheckAllDelivered(World& w) {
  Problems problems;
  const std::vector<std::string> delivered = w.Delivered();
  const std::map<std::string, std::string> kept = w.AgentEntries();
  for (const DataFile& f : w.files()) {
    bool out = f.service.empty();
    for (const std::string& doc : delivered) out = out || doc.find(Marker(f)) != std::string::npos;
    if (!out) problems.push_back(StrCat("data file ", f.path, " never delivered"));
    for (const auto& [path, text] : kept) {
      if (text == f.Content()) problems.push_back(StrCat("data file ", f.path, " left as ", path));
    }
  }
  std::error_code ec;
  // Catches what files_ does not know of, such as empty folders or a file dropped by a child.
  for (const auto& e : fs::recursive_directory_iterator(w.paths().data_dir, ec)) {
    problems.push_back(StrCat("left in the data directory: ",
                              e.path().lexically_relative(w.paths().data_dir).string()));
  }
  return problems;
}

Problems SweepUp(World& w) {
  Problems problems;
  agent::TelemetryConf before;
  (void)agent::DecodeTelemetryConf(env::ReadTestFile(w.paths().telemetry_conf), &before);
  agent::AgentState fresh;
  agent::StatusReport report(w.ctx(), w.env().Now());
  if (int status = agent::RunAgent(w.ctx(), fresh, w.Steps(), report); status != 0) {
    problems.push_back(StrCat("the next start-up ended with status ", status));
    return problems;
  }
  if (!before.GUID.empty() && fresh.server_guid() != before.GUID) {
    problems.push_back(StrCat("the GUID changed from ", before.GUID, " to ", fresh.server_guid()));
  }
  agent::MethodOutcome out = w.Collect(true);
  if (!out.call_error.ok() || out.reply.Err || out.reply.HttpRespCode != 200) {
    problems.push_back(StrCat("the next collection failed: ", out.call_error.message(), " ",
                              out.reply.HttpErrorMessage));
  }
  // Checked as a run that did not crash, even after a kill: the start-up above must have removed
  // the temporary files.
  for (std::string& p : CheckWrittenFiles(w)) problems.push_back(std::move(p));
  for (std::string& p : CheckAllDelivered(w)) problems.push_back(std::move(p));
  return problems;
}

}  // namespace fault
