#include "tests/fault/flows.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/base/str_util.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/methods/staging.h"

namespace fault {
namespace {

using base::StrCat;

std::string Collect(World& w, bool delivered, const std::function<void()>& meanwhile = nullptr) {
  agent::MethodOutcome out = w.Collect(delivered, meanwhile);
  if (!out.call_error.ok()) return StrCat("the call failed: ", out.call_error.message());
  if (out.reply.Err || out.reply.HttpRespCode != 200) {
    return StrCat("the reply is ", out.reply.HttpRespCode, " ", out.reply.HttpErrorMessage);
  }
  return "";
}

std::string OptIn(World& w) {
  agent::AgentMethods methods(w.ctx(), w.state, [](const std::string&, const std::string&) {});
  agent::Handler handler(w.ctx(), methods);
  const agent::MethodOutcome out = handler.TelemetryOptInHandler(agent::OptInReq{kNewOptIn});
  if (out.reply.HttpRespCode != 200) {
    return StrCat("the reply is ", out.reply.HttpRespCode, " ", out.reply.HttpErrorMessage);
  }
  const std::string conf = env::ReadTestFile(w.paths().telemetry_conf);
  if (conf != agent::EncodeTelemetryConf({kNewOptIn, kGuid})) return "the file holds " + conf;
  return "";
}

// As main starts the agent: the instance lock, then the start-up sequence.
std::string StartUp(World& w) {
  base::Result<base::UniqueFd> lock = agent::TakeInstanceLock(w.ctx());
  if (!lock.ok()) {
    const std::string line = lock.status().message() + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    return line;
  }
  agent::AgentState state;
  const int status = agent::RunAgent(w.ctx(), state, w.Steps(), w.report);
  if (status != agent::kExitShutdown) return StrCat("start-up ended with status ", status);
  // The GUID served is the one stored.
  agent::TelemetryConf stored;
  (void)agent::DecodeTelemetryConf(env::ReadTestFile(w.paths().telemetry_conf), &stored);
  if (stored.GUID.empty() || stored.GUID != state.server_guid()) {
    return StrCat("serving GUID ", state.server_guid(), " with ", stored.GUID, " stored");
  }
  return "";
}

// A new agent port, registered again (the registration itself succeeds:
// only its report touches a file).
std::string PortUpdate(World& w) {
  const std::string port = w.state.agent_port() == "8001" ? "8002" : "8001";
  {
    agent::AgentMethods methods(w.ctx(), w.state, [&w](const std::string& a, const std::string& p) {
      (void)agent::RegisterAndReport(
          w.report,
          [](const std::string&, const std::string&, const agent::OnRegistrationRetry&) {
            return agent::RegistrationResult{base::Status::Ok(), "yes", 1, 200};
          },
          a, p);
    });
    agent::Handler handler(w.ctx(), methods);
    handler.UpdateAgentConfig(agent::AgtPelInfo{{port}});
  }
  if (w.state.agent_port() != port) return "the agent port is " + w.state.agent_port();
  const std::string status = env::ReadTestFile(w.paths().status_file);
  if (status.find(StrCat("\"agentPort\":\"", port, "\"")) == std::string::npos) {
    return "the status file holds " + status;
  }
  return "";
}

std::string StatusFile(World& w) {
  w.report.PhaseBegins(agent::Phase::kServing);
  const std::string status = env::ReadTestFile(w.paths().status_file);
  return status == w.report.Text() ? "" : "the status file holds " + status;
}

// The log was rotated away: the re-open makes a new file at its path.
std::string ReopenLog(World& w) {
  static int reopened = 0;
  const std::string line = StrCat("log re-opened ", ++reopened);
  agent::ReopenLog(w.ctx());
  w.ctx().Log(line);
  if (env::ReadTestFile(w.paths().log_file).find(line) == std::string::npos) {
    return "the line did not reach the log file";
  }
  return "";
}

std::string Recover(World& w) {
  agent::RecoverStagedFiles(w.ctx());
  if (!std::filesystem::is_empty(w.paths().staging_dir)) return "the staging folder is not empty";
  return "";
}

}  // namespace

void PrintTo(const Flow& flow, std::ostream* os) { *os << flow.name; }

const std::vector<Flow>& Flows() {
  static const std::vector<Flow> flows = {
      {"CollectDelivered", nullptr, [](World& w) { return Collect(w, true); }},
      // Enough files for a thread of the collection to take them while the
      // call reads those already taken.
      {"CollectManyDelivered",
       [](World& w) {
         for (int i = 0; i < 64; ++i) w.Drop({StrCat("m", i, ".json"), StrCat("svc-m", i)});
       },
       [](World& w) { return Collect(w, true); }},
      {"CollectNotDelivered", nullptr, [](World& w) { return Collect(w, false); }},
      // A new file takes a taken file's name before it goes back.
      {"CollectNotDeliveredNameRetaken", nullptr,
       [](World& w) {
         return Collect(w, false, [&w] {
           if (std::filesystem::exists(w.paths().data_dir + "a.json")) return;  // not taken
           w.Drop({"a.json", StrCat("svc-new-", w.files().size())});
         });
       }},
      {"RecoverStagedFiles",
       [](World& w) {
         // Two collections cut off; one file's name is taken by a newer file.
         w.DropStaged({"7/d.json", "svc-d"});
         w.DropStaged({"8/e.json", "svc-e"});
         w.DropStaged({"8/a.json", "svc-a-old"});
       },
       Recover},
      // A file that an earlier collection could not put back: the next
      // collection puts it back first and hands it over.
      {"CollectRetriesStranded",
       [](World& w) {
         w.DropStaged({"9/f.json", "svc-f"});
       },
       [](World& w) {
         std::string result = Collect(w, true);
         if (result.empty() && !std::filesystem::is_empty(w.paths().staging_dir)) {
           result = "the staging folder is not empty";
         }
         return result;
       }},
      // The staging folder is not the agent's alone: the collection works
      // in place.
      {"CollectInPlace",
       [](World& w) {
         std::filesystem::create_directories(w.paths().staging_dir);
         std::filesystem::permissions(w.paths().staging_dir, std::filesystem::perms::all);
       },
       [](World& w) { return Collect(w, true); }},
      {"OptIn",
       [](World& w) {
         w.SetConf(agent::EncodeTelemetryConf({"no", kGuid}));
       },
       OptIn},
      {"StartUp", nullptr, StartUp},
      {"PortUpdate", nullptr, PortUpdate},
      {"StatusFile", nullptr, StatusFile},
      {"ReopenLog",
       [](World& w) { std::filesystem::rename(w.paths().log_file, w.paths().log_file + ".1"); },
       ReopenLog},
  };
  return flows;
}

std::unique_ptr<World> Prepare(const Flow& flow) {
  auto w = std::make_unique<World>();
  if (flow.setup) flow.setup(*w);
  return w;
}

std::string RunFlow(const Flow& flow, World& w) {
  std::string result;
  w.WithStandardErrorCaptured([&] { result = flow.run(w); });
  return result;
}

CleanRun RunClean(const Flow& flow) {
  CleanRun clean;
  std::unique_ptr<World> w = Prepare(flow);
  w->env().ResetFileOps();
  clean.result = RunFlow(flow, *w);
  clean.trace = w->env().file_op_trace();
  clean.end = w->Snapshot();
  for (Problems found : {CheckDataFiles(*w), CheckWrittenFiles(*w), SweepUp(*w)}) {
    clean.problems.insert(clean.problems.end(), found.begin(), found.end());
  }
  return clean;
}

}  // namespace fault
