/*
 * Drives StatusReport through a test environment with a settable clock and process id, then
 * compares the status file, the notifications and the log with exact expected text. The cases
 * cover a whole run from start-up to shutdown, registrations that overlap, a file that cannot be
 * written, and reports from several threads. Expected times follow from kStart plus the offset
 * last set, so moving a SetNow call changes the strings that come after it.
 */
#include "telemetry/agent/status/status_report.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "platform/json/json.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 2026-12-15T10:00:00Z
constexpr std::chrono::system_clock::time_point kStart{std::chrono::seconds(1797328800)};

// Each test gets its own directories, an open log, the clock at kStart and process id 1234, which
// the expected JSON repeats.
class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.MakeDirs();
    // The status file's directory has to exist before the first report; the write failure test
    // removes it again.
    ASSERT_EQ(::mkdir(t_.paths.run_dir.c_str(), 0755), 0);
    t_.OpenLog();
    t_.env.SetNow(kStart);
    t_.env.SetProcessId(1234);
  }

  std::string File() { return env::ReadTestFile(t_.paths.status_file); }

  telemetry::testing::TestContext t_;
};

TEST_F(StatusReportTest, StartUpEventsInTheContractsShape) {
  StatusReport report(t_.ctx, kStart);
  report.PhaseBegins(Phase::kStarting);
  // The first event already yields the full object: null for what has not happened yet and an
  // empty agent port.
  EXPECT_EQ(File(),
            "{\"version\":\"1.0.0\",\"pid\":1234,\"started\":\"2026-12-15T10:00:00Z\","
            "\"phase\":\"starting\",\"discovery\":null,\"registration\":null,\"agentPort\":\"\","
            "\"exit\":null}");

  report.PhaseBegins(Phase::kDiscovering);
  // The failed attempt at 10:00:05 is replaced by the success at 125 seconds, so only 10:02:05
  // appears in the later text.
  t_.env.SetNow(kStart + 5s);
  report.DiscoveryEnded(false, "open /etc/mhx.conf: no such file or directory");
  t_.env.SetNow(kStart + 125s);
  report.DiscoveryEnded(true, "10.1.2.3:19000");
  report.PhaseBegins(Phase::kRegistering);
  const int number = report.RegistrationBegins("8000");
  EXPECT_EQ(number, 1);
  t_.env.SetNow(kStart + 126s);
  report.RegistrationRetrying(number, 1, 503, "");
  // A retry moves the registration's time to 10:02:06 and records the 503, but the agent port
  // stays empty because the registration has not ended.
  EXPECT_NE(File().find("\"registration\":{\"number\":1,\"time\":\"2026-12-15T10:02:06Z\","
                        "\"running\":true,\"ok\":false,\"port\":\"8000\",\"attempts\":1,"
                        "\"lastStatus\":503,\"result\":\"\"},"
                        "\"agentPort\":\"\","),
            std::string::npos)
      << File();
  // 136 seconds after the start is 10:02:16, the time expected for the end. The attempts are
  // passed as a total, so 2 replaces the 1 of the retry.
  t_.env.SetNow(kStart + 136s);
  report.RegistrationEnded(number, true, 2, 200, "yes");
  report.PhaseBegins(Phase::kServing);
  EXPECT_EQ(File(),
            "{\"version\":\"1.0.0\",\"pid\":1234,\"started\":\"2026-12-15T10:00:00Z\","
            "\"phase\":\"serving\","
            "\"discovery\":{\"time\":\"2026-12-15T10:02:05Z\",\"ok\":true,"
            "\"result\":\"10.1.2.3:19000\"},"
            "\"registration\":{\"number\":1,\"time\":\"2026-12-15T10:02:16Z\",\"running\":false,"
            "\"ok\":true,\"port\":\"8000\",\"attempts\":2,\"lastStatus\":200,\"result\":\"yes\"},"
            "\"agentPort\":\"8000\",\"exit\":null}");
  // Text is rendered from memory, so this shows that the last write held the current fields.
  EXPECT_EQ(File(), report.Text());
  EXPECT_EQ(json::Validate(File()).ToString(), "OK");

  // 200 seconds after the start is 10:03:20. Only the exit member carries it; discovery and
  // registration keep the times of their own events.
  t_.env.SetNow(kStart + 200s);
  report.ProcessEnds(0, "Shutting down Telemetry agent");
  EXPECT_THAT(
      File(),
      ::testing::EndsWith(
          "\"phase\":\"stopping\",\"discovery\":{\"time\":\"2026-12-15T10:02:05Z\","
          "\"ok\":true,\"result\":\"10.1.2.3:19000\"},\"registration\":{\"number\":1,"
          "\"time\":\"2026-12-15T10:02:16Z\",\"running\":false,\"ok\":true,\"port\":\"8000\","
          "\"attempts\":2,\"lastStatus\":200,\"result\":\"yes\"},"
          "\"agentPort\":\"8000\",\"exit\":{\"time\":\"2026-12-15T10:03:20Z\","
          "\"status\":0,\"cause\":\"Shutting down Telemetry agent\"}}"));
  // Only the five phase changes notify; the discovery and registration events in between send
  // nothing.
  EXPECT_THAT(t_.env.notifications(),
              ElementsAre("STATUS=starting", "STATUS=discovering", "STATUS=registering",
                          "READY=1\nSTATUS=serving", "STOPPING=1\nSTATUS=stopping"));
  struct stat st;
  ASSERT_EQ(::stat(t_.paths.status_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(t_.LogMessages().empty());
}

// Port updates may register while another registration runs: the file
// shows the latest to begin, and one that ends before it still sets the
// agent port.
TEST_F(StatusReportTest, OverlappingRegistrationsShowTheLatest) {
  StatusReport report(t_.ctx, kStart);
  const int a = report.RegistrationBegins("8001");
  const int b = report.RegistrationBegins("8002");
  EXPECT_EQ(b, a + 1);
  // Ending the first registration while the second runs sets the agent port to 8001, yet the
  // member shown stays number 2 with no attempts.
  report.RegistrationEnded(a, false, 1, 0, "Post \"https://h:19000/x\": <refused>\n");
  EXPECT_NE(File().find("\"registration\":{\"number\":2,\"time\":\"2026-12-15T10:00:00Z\","
                        "\"running\":true,\"ok\":false,\"port\":\"8002\",\"attempts\":0,"
                        "\"lastStatus\":0,\"result\":\"\"},\"agentPort\":\"8001\","),
            std::string::npos)
      << File();
  report.RegistrationEnded(b, false, 1, 0, "Post \"https://h:19000/x\": <refused>\n");
  // The second end moves the agent port on to 8002. The error text also checks the escaping:
  // quotes, the line feed and the angle brackets all come out as JSON escapes.
  EXPECT_NE(File().find("\"registration\":{\"number\":2,\"time\":\"2026-12-15T10:00:00Z\","
                        "\"running\":false,\"ok\":false,\"port\":\"8002\",\"attempts\":1,"
                        "\"lastStatus\":0,\"result\":\"Post \\\"https://h:19000/x\\\": "
                        "\\u003crefused\\u003e\\n\"},\"agentPort\":\"8002\","),
            std::string::npos)
      << File();

  // Only the latest few are kept: a report of an older one changes nothing.
  for (int i = 0; i < 10; ++i) report.RegistrationBegins(std::to_string(9000 + i));
  // The loop began numbers 3 to 12, of which 5 to 12 are still kept. Number 1 is gone, so its end
  // below must leave the text as it was, with neither its result nor its port taken over.
  const std::string before = File();
  report.RegistrationEnded(a, true, 1, 200, "yes");
  EXPECT_EQ(File(), before);
  EXPECT_NE(File().find("\"registration\":{\"number\":12,"), std::string::npos) << File();
  EXPECT_EQ(json::Validate(File()).ToString(), "OK");
}

TEST_F(StatusReportTest, WriteFailureIsLoggedOnceAndChangesNothingElse) {
  // Without its directory the file cannot be opened, so each of the three events below fails to
  // write.
  ASSERT_EQ(::rmdir(t_.paths.run_dir.c_str()), 0);
  StatusReport report(t_.ctx, kStart);
  report.PhaseBegins(Phase::kStarting);
  report.DiscoveryEnded(true, "10.1.2.3:19000");
  report.PhaseBegins(Phase::kServing);
  // Three failed writes leave one message, and the notifications are still sent, since a phase
  // change does not depend on the write.
  EXPECT_THAT(t_.LogMessages(),
              ElementsAre("Cannot write the status file " + t_.paths.status_file + ": open " +
                          t_.paths.status_file +
                          ": no such file or directory (telemetry-agent-ctl status will not "
                          "show it)"));
  EXPECT_THAT(t_.env.notifications(), ElementsAre("STATUS=starting", "READY=1\nSTATUS=serving"));
}

// Port updates arrive on RPC threads while start-up reports: every write is
// whole, and the file ends as the last event left it.
TEST_F(StatusReportTest, ConcurrentReportsLeaveAWholeFile) {
  // One thread changes phases while three others begin and end 25 registrations each, all on the
  // same report.
  StatusReport report(t_.ctx, kStart);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&report, i] {
      for (int n = 0; n < 25; ++n) {
        if (i == 0) {
          report.PhaseBegins(n % 2 ? Phase::kServing : Phase::kRegistering);
        } else {
          const int number = report.RegistrationBegins(std::to_string(8000 + i));
          report.RegistrationEnded(number, true, 1, 200, "yes");
        }
      }
    });
  }
  // The file is compared only after every thread has finished; before that, an event could fall
  // between reading the file and calling Text.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(File(), report.Text());
  EXPECT_EQ(json::Validate(File()).ToString(), "OK");
}

}  // namespace
}  // namespace agent
