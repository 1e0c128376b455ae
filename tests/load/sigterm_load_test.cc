// The shipped agent (in its sandbox world: slapd, the mutual-TLS telemetry
// server) ends on SIGTERM while calls are in flight: status 0, the shutdown
// line logged, every log line whole, the configuration file one writer's
// whole content, and no data file lost (each one either handed out in a
// delivered document or still in the directory).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "telemetry/common/timing.h"
#include "tests/e2e/agent_e2e_fixture.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using namespace std::chrono_literals;

class SigtermLoadTest : public e2e::AgentE2eTest {};

TEST_F(SigtermLoadTest, SigtermWithCallsInFlight) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  e2e::World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  ASSERT_TRUE(w.WaitUntilAgentCatchesSignals(10s));
  const std::string conf_before = w.TelemetryConf();
  const std::regex conf_form(
      "\\{\n \"opt-in\": \"(yes|no)\",\n \"guid\": \"([0-9a-f-]{36})\"\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(conf_before, m, conf_form)) << conf_before;
  const std::string guid = m[2].str();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> dropped{0};
  std::mutex mu;
  std::map<std::string, int> collected;  // service -> delivered documents naming it
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      std::string name = base::StrCat("svc-", dropped.load());
      std::string tmp = w.paths().data_dir + "../" + name + ".part";
      env::WriteTestFile(tmp, base::StrCat(R"({"UMXService":")", name, R"(","timestamp":1})"));
      std::filesystem::rename(tmp, w.paths().data_dir + name + ".json");
      ++dropped;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int c = 0; c < 8; ++c) {
    threads.emplace_back([&, c] {
      auto client = netrpc::TestClient::Connect(telemetry::kRpcPort);
      if (!client.ok()) return;
      for (uint64_t seq = 1; !stop; ++seq) {
        base::Result<CallOutcome> r = base::Status::Ok();
        if (c % 2 == 0) {
          r = Call(**client, "Handler.TelemetryOptInHandler", seq,
                   OptInArg(seq % 2 ? "yes" : "no"));
        } else {
          r = Call(**client, "Handler.GetTelemetryHandler", seq, CollectArg(seq));
          if (r.ok()) {
            std::lock_guard l(mu);
            const std::string key = "\"UMXService\": \"";
            const std::string& doc = r->reply.JsonBytes;
            for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at)) {
              at += key.size();
              ++collected[doc.substr(at, doc.find('"', at) - at)];
            }
          }
        }
        if (!r.ok()) return;  // the agent is gone
        ++answered;
      }
    });
  }
  // Traffic for a while, then the signal into the midst of it.
  while (answered < 400) std::this_thread::sleep_for(5ms);
  w.agent().Signal(SIGTERM);
  const int status = w.agent().Wait(10s);
  stop = true;
  for (std::thread& t : threads) t.join();
  std::printf("sigterm: %d calls answered, %d data files dropped, %zu collected\n", answered.load(),
              dropped.load(), collected.size());

  EXPECT_EQ(status, 0);
  const std::string log = env::ReadTestFile(w.paths().log_file);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << "the log ends in a whole line";
  const std::regex line_form("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .*");
  int shutdown_lines = 0;
  for (const std::string& line : w.LogMessages()) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("BAD PREFIX"))) << line;
    shutdown_lines += line == "Shutting down Telemetry agent";
  }
  EXPECT_EQ(shutdown_lines, 1);

  const std::string conf = w.TelemetryConf();
  EXPECT_TRUE(std::regex_match(conf, m, conf_form) && m[2].str() == guid) << conf;
  std::vector<std::string> conf_dir;
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(w.paths().telemetry_conf).parent_path())) {
    conf_dir.push_back(e.path().filename().string());
  }
  EXPECT_THAT(conf_dir, ::testing::ElementsAre("telemetry.json"));

  // A file not handed over is in the spool, or in the agent's staging
  // folder for a collection that SIGTERM cut off (the next start puts it
  // back).
  std::set<std::string> present;
  for (const std::string& dir : {w.paths().data_dir, w.paths().staging_dir}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      present.insert(it->path().filename().string());
    }
  }
  std::vector<std::string> lost;
  for (int n = 0; n < dropped; ++n) {
    std::string name = base::StrCat("svc-", n);
    if (collected[name] == 0 && present.count(name + ".json") == 0) lost.push_back(name);
  }
  EXPECT_THAT(lost, ::testing::IsEmpty());
}

// SIGTERM while a delivered collection of many files settles: the agent
// lets the settling finish before it ends, so every file it delivered is
// gone (none is handed out again after the next start) and the collection's
// summary line is in the log.
TEST_F(SigtermLoadTest, SigtermWhileALargeCollectionSettles) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  e2e::World& w = world();
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  ASSERT_TRUE(w.WaitUntilAgentCatchesSignals(10s));
  constexpr int kFiles = 40000;
  for (int i = 0; i < kFiles; ++i) {
    env::WriteTestFile(w.paths().data_dir + base::StrCat("svc-", i, ".json"),
                       base::StrCat(R"({"UMXService":"svc-)", i, R"(","timestamp":1})"));
  }
  auto staged = [&w] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(w.paths().staging_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file();
    }
    return n;
  };
  // The peer reads the whole document and closes in order: the collection
  // is delivered, and its files start going.
  const std::string document = w.root() + "/world/run/document.json";
  e2e::Finished collected = w.GoPeer({"collect", document});
  ASSERT_EQ(collected.status, 0) << collected.err;
  ASSERT_TRUE(e2e::WaitUntil([&] { return staged() < static_cast<size_t>(kFiles); }, 30s))
      << w.Diagnostics();
  w.agent().Signal(SIGTERM);
  EXPECT_EQ(w.agent().Wait(60s), 0);
  const std::vector<std::string> log = w.LogMessages();
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith(base::StrCat(
                       "Collection delivered: ", kFiles, " files delivered, 0 rejected, 0 left"))));
  EXPECT_EQ(staged(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(w.paths().data_dir));
}

}  // namespace
}  // namespace load
