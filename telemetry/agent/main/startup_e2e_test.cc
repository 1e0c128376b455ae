// The shipped binary, unchanged, in a private mount namespace whose fixed
// directories are temporary ones.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "telemetry/common/paths.h"
#include "tests/e2e/e2e_util.h"
#include "tests/util/log_lines.h"
#include "tests/util/test_context.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh root that stands in for the agent's fixed absolute paths. A test prepares
// files through `paths_`, starts the binary, waits for its exit status and then reads the log from
// outside.
class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::CanUseNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    telemetry::testing::MakeParentDirs(paths_);
  }

  std::unique_ptr<e2e::Child> Start() {
    return std::make_unique<e2e::Child>(
        std::vector<std::string>{e2e::SandboxScript(), root_.path(), "--net", "--",
                                 e2e::BuiltBinary("telemetry/agent/main/telemetry-agent")},
        out_.path());
  }

  std::string Log() { return env::ReadTestFile(paths_.log_file); }

  env::TempDir root_;
  env::TempDir out_;
  // Declared after `root_`, because members are initialized in declaration order and this one
  // reads its path.
  telemetry::Paths paths_ = telemetry::Paths::RootedAt(root_.path());
};

TEST_F(AgentBinaryTest, MissingLogDirectoryGivesStatusOneAndBareLine) {
  ::rmdir((root_.path() + "/var/opt/tamrik/log/telemetry").c_str());
  auto agent = Start();
  EXPECT_EQ(agent->Wait(30s), 1);
  // The text ends in a newline, so the search for the previous one starts at size - 2: "a\nb\n"
  // gives "b\n". With a single line, npos + 1 wraps to 0 and the whole text is kept.
  std::string err = agent->Stderr();
  // The last line is bare (no date): the log was never opened.
  std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_EQ(last,
            "Failed to open log file. open /var/opt/tamrik/log/telemetry/agent.log: no such file "
            "or directory\n")
      << err;
  // The agent must fail without creating the missing directory.
  struct stat st;
  EXPECT_NE(::stat((root_.path() + "/var/opt/tamrik/log/telemetry").c_str(), &st), 0);
}

TEST_F(AgentBinaryTest, MissingOrBrokenConfigurationGivesStatusOne) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", nullptr,
            "Error in reading the telemetry conf file, err : open "
            "/etc/opt/tamrik/telemetry/config/telemetry.json: no such file or directory"},
           {"not json", "{opt-in", "Error in Unmarshalling the data : {OptIn: GUID:}"}}) {
    // Both cases share one root and the agent appends to its log, so the previous case's files go
    // first.
    SCOPED_TRACE(c.name);
    ::unlink(paths_.telemetry_conf.c_str());
    ::unlink(paths_.log_file.c_str());
    if (c.content) env::WriteTestFile(paths_.telemetry_conf, c.content);
    auto agent = Start();
    EXPECT_EQ(agent->Wait(30s), 1);
    std::string log = Log();
    ASSERT_GT(log.size(), 20u) << agent->Stderr();
    // After the certificate check's lines (this root holds no certificates).
    std::vector<std::string> lines = telemetry::testing::LogMessages(log);
    while (!lines.empty() && lines.front().rfind("Certificate check: ", 0) == 0) {
      lines.erase(lines.begin());
    }
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(lines.front(), c.first_line);
    EXPECT_NE(log.find(" Error in reading Server GUID from conf file, err : "), std::string::npos)
        << log;
    // A failed read ends start-up before a GUID is generated, so no configuration may appear.
    if (!c.content) {
      EXPECT_EQ(env::ReadTestFile(paths_.telemetry_conf), "");
    }
  }
}

TEST_F(AgentBinaryTest, GuidStoredBeforeDiscoveryAndSigtermEndsWaitAtOnce) {
  env::WriteTestFile(paths_.telemetry_conf, "{\"opt-in\": \"yes\", \"extra\": 1}");
  auto agent = Start();
  // This line is logged after the GUID is stored and just before the first sleep, so seeing it
  // means the file is ready to check.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return Log().find("going to sleep for 120 seconds.") != std::string::npos; }, 20s))
      << Log() << agent->Stderr();
  std::string conf = env::ReadTestFile(paths_.telemetry_conf);
  // A GUID's text has 36 characters. The exact size also shows that "extra" was dropped when the
  // file was rewritten.
  ASSERT_EQ(conf.size(), std::string("{\n \"opt-in\": \"yes\",\n \"guid\": \"\"\n}").size() + 36)
      << conf;
  const std::string head = "{\n \"opt-in\": \"yes\",\n \"guid\": \"";
  EXPECT_EQ(conf.substr(0, head.size()), head);
  agent->Signal(SIGTERM);
  // 128 + 15 = 143 reports death by the signal, not an exit through main: start-up had not yet
  // reached waitForSignal, so its shutdown line must be absent too.
  EXPECT_EQ(agent->Wait(10s), 128 + SIGTERM);
  EXPECT_EQ(Log().find("Shutting down Telemetry agent"), std::string::npos);
}

}  // namespace
