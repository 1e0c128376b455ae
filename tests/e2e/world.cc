/*
 * Runs the agent and its servers as real processes and shows tests what they leave behind. Shell
 * scripts lay out the tree and start and stop the servers, while the agent is a child process held
 * in agent_. Start comes before StartAgent, because it writes the configuration and brings up the
 * servers. The reading methods keep no copy but open their file anew on each call, which is what
 * makes polling work.
 */
#include "tests/e2e/world.h"

#include <signal.h>

#include <sstream>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/env/test_env.h"
#include "platform/json/json.h"
#include "tests/util/log_lines.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string WorldScript(const std::string& name) {
  return std::string(AGENT_SOURCE_DIR) + "/tests/e2e/world/" + name;
}

// A final newline adds no empty line, and a last line without one still counts: "a\nb\n" and
// "a\nb" both give a and b.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

WorldOptions NoTelemetryServerNamed() {
  WorldOptions o;
  o.telemetry_server_info = false;
  o.opt_in = "yes";
  return o;
}

std::string GoPeerBinary() { return GOCLIENT; }

// Members are initialised in the order the class declares them, so root_ must stay first there:
// the other two read it, not the parameter, which has been moved from.
World::World(std::string root)
    : root_(std::move(root)),
      run_dir_(root_ + "/world/run"),
      paths_(telemetry::Paths::RootedAt(root_)) {}

World::~World() {
  agent_.reset();
  if (started_) {
    (void)RunToEnd({"/bin/bash", WorldScript("stop_world.sh"), root_}, run_dir_, "stop_world", 10s);
  }
}

base::Status World::Start(const WorldOptions& options) {
  std::vector<std::string> make{"/bin/bash", WorldScript("make_world.sh"), root_};
  if (!options.telemetry_server_info) make.push_back("--no-telemetry-server-info");
  Finished made = RunToEnd(make, root_, "make_world", 60s);
  if (made.status != 0) {
    return base::Status::Error(
        base::StrCat("make_world.sh failed (", std::to_string(made.status), "): ", made.err));
  }
  // Written once the script has laid out the tree and before the agent starts. opt_in goes in
  // unescaped, so it must hold nothing that JSON would escape.
  env::WriteTestFile(paths_.telemetry_conf,
                     "{\n \"opt-in\": \"" + options.opt_in + "\",\n \"guid\": \"\"\n}");
  std::vector<std::string> start{"/bin/bash", WorldScript("start_world.sh"), root_};
  if (!options.ldaps) start.push_back("--no-ldaps");
  if (!options.answers.empty()) {
    std::string answers;
    // One answer to a line, in order: {"503 busy", "200 {}"} is written as "503 busy\n200 {}\n".
    for (const std::string& a : options.answers) answers += a + "\n";
    env::WriteTestFile(root_ + "/world/answers", answers);
    start.push_back("--answers");
    start.push_back(root_ + "/world/answers");
  }
  // Set before the script runs: if it fails with one server already up, the destructor still calls
  // stop_world.sh.
  started_ = true;
  Finished up = RunToEnd(start, run_dir_, "start_world", 60s);
  if (up.status != 0) {
    return base::Status::Error(
        base::StrCat("start_world.sh failed (", std::to_string(up.status), "): ", up.err));
  }
  return base::Status::Ok();
}

Child& World::StartAgent(bool confined) {
  std::vector<std::string> argv;
  if (confined) argv = {"/bin/sh", std::string(AGENT_SOURCE_DIR) + "/tests/e2e/confined.sh", "--"};
  argv.push_back(BuiltBinary("telemetry/agent/main/telemetry-agent"));
  // On a second call the new Child is made before the assignment destroys the old one, and
  // references returned earlier then dangle.
  agent_ = std::make_unique<Child>(argv, run_dir_, "agent");
  return *agent_;
}

Finished World::SecondAgent(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{BuiltBinary("telemetry/agent/main/telemetry-agent")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, run_dir_, "second_agent", 30s);
}

std::string World::StatusFile() const { return env::ReadTestFile(paths_.status_file); }

// A message logged before the call counts too, so wait for text that no earlier step has logged.
bool World::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        for (const std::string& m : LogMessages()) {
          if (m.find(text) != std::string::npos) return true;
        }
        return false;
      },
      limit);
}

bool World::WaitUntilAgentCatchesSignals(std::chrono::milliseconds limit) const {
  const std::string status_file = "/proc/" + std::to_string(agent_->pid()) + "/status";
  // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so both
  // must show as 0x4002.
  const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  return WaitUntil(
      [&] {
        for (const std::string& line : Lines(env::ReadTestFile(status_file))) {
          if (line.rfind("SigCgt:", 0) == 0) {
            // Seven characters are the label; stoull skips the blanks after it and reads
            // hexadecimal. A mask of 4000 has SIGTERM alone and keeps the wait going.
            unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            return (caught & wanted) == wanted;
          }
        }
        return false;
      },
      limit);
}

std::vector<std::string> World::LogMessages() const {
  return telemetry::testing::LogMessages(env::ReadTestFile(paths_.log_file));
}

std::string World::TelemetryConf() const { return env::ReadTestFile(paths_.telemetry_conf); }

std::vector<Registration> World::Registrations() const {
  std::vector<Registration> out;
  for (const std::string& line : Lines(env::ReadTestFile(root_ + "/world/registrations.jsonl"))) {
    Registration r;
    // The fields point into r and the nested record, so these locals must live until ReadRecord
    // returns.
    const json::Field header_fields[] = {json::Field::String("Host", &r.host),
                                         json::Field::String("Content-Type", &r.content_type),
                                         json::Field::String("Content-Length", &r.content_length)};
    const json::Record headers{"e2e.Headers", header_fields};
    const json::Field fields[] = {json::Field::String("method", &r.method),
                                  json::Field::String("path", &r.path),
                                  json::Field::String("body", &r.body),
                                  json::Field::String("client_subject", &r.client_subject),
                                  json::Field::Object("headers", &headers)};
    base::Status s = json::ReadRecord(line, json::Record{"e2e.Registration", fields});
    // A bad line still yields an entry, so the count stays one per line and a test comparing the
    // method shows the reason.
    if (!s.ok()) r.method = "UNREADABLE: " + s.ToString() + ": " + line;
    out.push_back(std::move(r));
  }
  return out;
}

Finished World::GoPeer(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{GoPeerBinary(), "127.0.0.1:65302"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, run_dir_, "goclient", 60s);
}

Finished World::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{BuiltBinary("tools/telemetry-agent-ctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, run_dir_, "ctl", 60s);
}

std::string World::Diagnostics() const {
  std::string d;
  auto section = [&](const std::string& title, const std::string& path) {
    base::StrAppend(&d, "---- ", title, " (", path, ")\n", env::ReadTestFile(path), "\n");
  };
  section("agent stderr", run_dir_ + "/agent.stderr");
  section("agent log", paths_.log_file);
  section("telemetry configuration", paths_.telemetry_conf);
  section("status file", paths_.status_file);
  section("requests received", root_ + "/world/registrations.jsonl");
  section("telemetry server output", run_dir_ + "/telemetry.out");
  section("slapd output", run_dir_ + "/slapd.out");
  section("start_world", run_dir_ + "/start_world.stderr");
  return d;
}

}  // namespace e2e
