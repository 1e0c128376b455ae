/*
 * Runs the agent's start-up from end to end with scripted steps and checks what is left behind:
 * exit status, order of calls, log lines, service manager notifications, the status file and the
 * stored configuration. The fixture's lambdas append to calls_ and answer from members, so a test
 * first arranges files and answers, then calls Run(), then inspects. Time, sleeps, signals and
 * write failures come from the test environment, so long waits cost nothing. The argument parser
 * and the instance lock are tested at the end without the fixture, by calling them directly.
 */
#include "telemetry/agent/main/startup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "platform/json/json.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/methods/settings.h"
#include "telemetry/common/error_kind.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// With a GUID already stored, start-up has none to make, so the configuration file changes only
// when the opt-in is written.
constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The step lambdas capture this and read the members when they are called, so a test may change an
// answer at any time before Run(), or replace a whole step.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library reads TZ again here, so local times formatted later are in UTC whatever the
    // machine's zone.
    tzset();
    t_.MakeDirs();
    // MakeDirs leaves this directory out, or mkdir would fail with EEXIST. The lock tests see
    // TakeInstanceLock create it, but Run() is called here without taking that lock.
    ASSERT_EQ(::mkdir(t_.paths.run_dir.c_str(), 0755), 0);
    steps_.init_client = [this] {
      calls_.push_back("init_client");
      return base::Status::Ok();
    };
    steps_.check_client = [this] {
      calls_.push_back("check_client");
      return client_lines_;
    };
    // Records the configuration as it stands on entry, then hands out the queued results from the
    // front. An empty queue means success, so a test queues only its failures: one queued error
    // gives a failed first attempt and a successful second one.
    steps_.discover_telemetry = [this]() -> base::Result<std::string> {
      calls_.push_back("discover");
      conf_at_discovery_.push_back(env::ReadTestFile(t_.paths.telemetry_conf));
      if (discover_results_.empty()) return std::string("10.1.2.3:19000");
      base::Result<std::string> r = discover_results_.front();
      discover_results_.erase(discover_results_.begin());
      return r;
    };
    steps_.start_rpc_server = [this] { calls_.push_back("rpc"); };
    // Replays retries_ through the callback before returning, as a registration that is still
    // running would. Address and port go into one string, so an empty port shows as a trailing
    // space.
    steps_.register_with_telemetry_server = [this](const std::string& addr, const std::string& port,
                                                   const OnRegistrationRetry& on_retry) {
      calls_.push_back("register " + addr + " " + port);
      for (const RegistrationRetry& retry : retries_) on_retry(retry);
      return registration_;
    };
    // Raised once per test, while the table tests call Run() several times and expect a normal
    // shutdown each time; they rely on the signal staying raised after the first wait.
    t_.env.RaiseSignal();  // the signal wait returns at once
  }

  void WriteConf(std::string_view text) { env::WriteTestFile(t_.paths.telemetry_conf, text); }
  std::string Conf() { return env::ReadTestFile(t_.paths.telemetry_conf); }

  // Repeated calls in one test share state_ and report_. The files, the log and calls_ also carry
  // over, so a table test has to reset those it checks.
  int Run() { return RunAgent(t_.ctx, state_, steps_, report_); }
  std::string StatusFile() { return env::ReadTestFile(t_.paths.status_file); }

  // The log's messages without their date and time.
  std::vector<std::string> LogLines() { return t_.LogMessages(); }

  // The kind is what makes start-up record the opt-out. The same text in a plain error does not,
  // as OtherDiscoveryErrorsLeaveOptInAlone shows.
  static base::Status AttributeNotFound() {
    return base::Status::OfKind(telemetry::kAttributeNotFound,
                                "Attribute telemetry-server-info not found, ctx O=acme");
  }

  telemetry::testing::TestContext t_;
  AgentState state_;
  StartupSteps steps_;
  std::vector<std::string> calls_;
  // One entry for each discovery attempt, which shows what had reached the disk by then.
  std::vector<std::string> conf_at_discovery_;
  std::vector<base::Result<std::string>> discover_results_;
  std::vector<std::string> client_lines_;
  // Built from t_, so it must stay declared after it: members are initialised in order of
  // declaration.
  StatusReport report_{t_.ctx, t_.env.Now()};
  std::vector<RegistrationRetry> retries_;  // reported while registration runs
  // The outcome, the answered opt-in, the number of attempts and the last status, which
  // status.json shows as result \"yes\", attempts 1 and lastStatus 200.
  RegistrationResult registration_{base::Status::Ok(), "yes", 1, 200};
};

// The stored \"no\" differs from the answered \"yes\", so this run also covers the rewrite of the
// configuration after registration.
TEST_F(StartupTest, HappyPathRegistersStoresAnsweredOptInAndWaitsForSignal) {
  WriteConf(std::string("{\"opt-in\":\"no\",\"guid\":\"") + kGuid + "\"}");
  env::WriteTestFile(t_.paths.ipc_conf, R"({"Asi":{"agtport":"9000"}})");
  client_lines_ = {"Certificate check: fine"};

  EXPECT_EQ(Run(), kExitShutdown);
  EXPECT_THAT(calls_, ElementsAre("init_client", "check_client", "discover", "rpc",
                                  "register 10.1.2.3:19000 9000"));
  EXPECT_EQ(state_.server_guid(), kGuid);
  EXPECT_EQ(state_.telemetry_server_addr(), "10.1.2.3:19000");
  EXPECT_EQ(state_.agent_port(), "9000");
  EXPECT_THAT(LogLines(),
              ElementsAre("Certificate check: fine", "Opt-in information is set to yes",
                          "Agent started Successfully", "Shutting down Telemetry agent"));
  // The phases as the service manager and status.json saw them.
  EXPECT_THAT(t_.env.notifications(),
              ElementsAre("STATUS=starting", "STATUS=discovering", "STATUS=registering",
                          "READY=1\nSTATUS=serving", "STOPPING=1\nSTATUS=stopping"));
  // The test clock moves only when the agent sleeps, and this run never does, so all the times are
  // equal. The phase is already \"stopping\" because the file is read after the run has ended.
  EXPECT_EQ(StatusFile(),
            "{\"version\":\"1.0.0\",\"pid\":4242,\"started\":\"2024-03-01T12:00:00Z\","
            "\"phase\":\"stopping\","
            "\"discovery\":{\"time\":\"2024-03-01T12:00:00Z\",\"ok\":true,"
            "\"result\":\"10.1.2.3:19000\"},"
            "\"registration\":{\"number\":1,\"time\":\"2024-03-01T12:00:00Z\",\"running\":false,"
            "\"ok\":true,\"port\":\"9000\",\"attempts\":1,\"lastStatus\":200,\"result\":\"yes\"},"
            "\"agentPort\":\"9000\","
            "\"exit\":{\"time\":\"2024-03-01T12:00:00Z\",\"status\":0,"
            "\"cause\":\"Shutting down Telemetry agent\"}}");
  // The compact input comes back indented by one space, which is the form the agent writes. Other
  // tests use this difference to tell a rewritten file from an untouched one.
  EXPECT_EQ(Conf(), std::string("{\n \"opt-in\": \"yes\",\n \"guid\": \"") + kGuid + "\"\n}");
  EXPECT_TRUE(t_.env.sleeps().empty());
}

TEST_F(StartupTest, MissingLogDirectoryEndsWithStatusOneAndCreatesNothing) {
  t_.ctx.paths.log_file = t_.root + "/no/such/dir/agent.log";
  EXPECT_EQ(Run(), kExitLocalConfig);
  // The log is opened between init_client and check_client, so a failure there ends the run before
  // the client's lines could be logged.
  EXPECT_THAT(calls_, ElementsAre("init_client"));
  // Reading a file that does not exist gives an empty string here, so this holds when no log was
  // made.
  EXPECT_EQ(env::ReadTestFile(t_.ctx.paths.log_file), "");
  EXPECT_THAT(t_.env.notifications(),
              ElementsAre("STATUS=starting", "STOPPING=1\nSTATUS=stopping"));
}

TEST_F(StartupTest, UnreadableConfigurationEndsWithStatusOne) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> lines;
  };
  const std::string path = t_.paths.telemetry_conf;
  // Each case expects two lines, because a failed reading of the configuration does not end the
  // run by itself; the missing server GUID that follows does.
  const std::vector<Case> cases = {
      {"missing",
       nullptr,
       {"Error in reading the telemetry conf file, err : open " + path +
            ": no such file or directory",
        "Error in reading Server GUID from conf file, err : open " + path +
            ": no such file or directory"}},
      {"empty",
       "",
       {"Error in Unmarshalling the data : {OptIn: GUID:}",
        "Error in reading Server GUID from conf file, err : unexpected end of JSON input"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink(t_.paths.log_file.c_str());
    // A null content leaves the file absent after the unlink, while \"\" creates an empty one, and
    // the two fail with different messages.
    if (c.content) WriteConf(c.content);
    calls_.clear();
    EXPECT_EQ(Run(), kExitLocalConfig);
    EXPECT_EQ(LogLines(), c.lines);
    EXPECT_THAT(calls_, ElementsAre("init_client", "check_client"));
    // Start-up must not put a default configuration in place of the missing one.
    if (!c.content) {
      EXPECT_EQ(Conf(), "");
    }
  }
}

TEST_F(StartupTest, MissingGuidIsMadeAndStoredBeforeDiscovery) {
  WriteConf(R"({"opt-in":"yes","guid":""})");
  EXPECT_EQ(Run(), kExitShutdown);
  // The GUID is newly made on each run, so the test takes it from the state and checks its length,
  // 32 hex digits and 4 hyphens, before comparing it with the file.
  std::string guid = state_.server_guid();
  ASSERT_EQ(guid.size(), 36u);
  ASSERT_EQ(conf_at_discovery_.size(), 1u);
  // This is the copy taken inside the discovery step, so it proves the order: the GUID was on disk
  // before discovery began, not merely by the end of the run.
  EXPECT_EQ(conf_at_discovery_[0], "{\n \"opt-in\": \"yes\",\n \"guid\": \"" + guid + "\"\n}");
}

TEST_F(StartupTest, GuidThatCannotBeStoredEndsWithStatusOne) {
  // Here the guid key is absent, where the test above has it empty; both count as having no GUID
  // and lead to a write.
  WriteConf(R"({"opt-in":"yes"})");
  t_.env.FailReplaceFile("open conf: no space left on device");
  EXPECT_EQ(Run(), kExitLocalConfig);
  EXPECT_THAT(
      LogLines(),
      ElementsAre("Writing the telemetry conf file failed, err : open conf: no space left "
                  "on device",
                  "Error in writing the conf file", "Error in setting the GUID, exiting..."));
  // A failed replacement leaves the old file as it was, with neither a GUID nor the indented form.
  EXPECT_EQ(Conf(), R"({"opt-in":"yes"})");
}

TEST_F(StartupTest, DiscoveryRetriedOnceAfterTwoMinutes) {
  WriteConf(std::string("{\"opt-in\":\"yes\",\"guid\":\"") + kGuid + "\"}");
  // Only the first attempt fails; the second finds the queue empty and gets the default address.
  discover_results_ = {base::Status::Error("Incomplete ldap creds provided")};
  EXPECT_EQ(Run(), kExitShutdown);
  EXPECT_THAT(t_.env.sleeps(), ElementsAre(120s));
  // No IPC file was written, so the port is the default 8000.
  EXPECT_THAT(calls_, ElementsAre("init_client", "check_client", "discover", "discover", "rpc",
                                  "register 10.1.2.3:19000 8000"));
  std::vector<std::string> lines = LogLines();
  // Keeps only the discovery lines and drops those of the rest of the run. If there were fewer
  // than two, resize would add empty strings and the comparison would fail.
  lines.resize(2);
  EXPECT_THAT(lines, ElementsAre("Telemetry server discovery attempt 1 of 2 failed: Incomplete "
                                 "ldap creds provided",
                                 "Unable to fetch Telemetry configuration, going to sleep for 120 "
                                 "seconds."));
}

TEST_F(StartupTest, NoTelemetryServerRecordsOptOutOnceAndGivesUpWithStatus32) {
  WriteConf(std::string("{\"opt-in\":\"No\",\"guid\":\"") + kGuid + "\"}");
  discover_results_ = {AttributeNotFound(), AttributeNotFound()};
  std::vector<std::string> conf_at_sleep;
  // Copies the file at the start of each wait, which shows that the opt-out is stored before the
  // first sleep rather than when the agent gives up.
  t_.env.OnSleep([&](auto) { conf_at_sleep.push_back(Conf()); });

  EXPECT_EQ(Run(), kExitNoTelemetryServer);
  // The agent also waits after the last failed attempt, so it gives up only after 120 + 240 = 360
  // seconds.
  EXPECT_THAT(t_.env.sleeps(), ElementsAre(120s, 240s));
  // The text in brackets is added to the error's own message for this kind of failure; it appears
  // in the log and in the status file alike.
  const std::string reason =
      "Attribute telemetry-server-info not found, ctx O=acme (no container above this server in "
      "the directory names a telemetry server)";
  // Both attempts fail in the same way, but the opt-in line appears only after the first: by the
  // second the record already says \"no\".
  EXPECT_THAT(
      LogLines(),
      ElementsAre("Telemetry server discovery attempt 1 of 2 failed: " + reason,
                  "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                  "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                  "Telemetry server discovery attempt 2 of 2 failed: " + reason,
                  "Unable to fetch Telemetry configuration, going to sleep for 240 seconds.",
                  "Unable to fetch Telemetry configuration, Giving up!!! Shutting down...."));
  const std::string stored =
      std::string("{\n \"opt-in\": \"no\",\n \"guid\": \"") + kGuid + "\"\n}";
  EXPECT_THAT(conf_at_sleep, ElementsAre(stored, stored));
  EXPECT_THAT(calls_, ElementsAre("init_client", "check_client", "discover", "discover"));
  // Never ready; status.json keeps the reason of the last attempt.
  EXPECT_THAT(t_.env.notifications(),
              ElementsAre("STATUS=starting", "STATUS=discovering", "STOPPING=1\nSTATUS=stopping"));
  // The second attempt is stamped 12:02:00, the start at 12:00:00 plus the first sleep of 120
  // seconds. Registration never began, so it is null and the agent port is still empty.
  EXPECT_NE(StatusFile().find("\"phase\":\"stopping\",\"discovery\":{\"time\":"
                              "\"2024-03-01T12:02:00Z\",\"ok\":false,\"result\":\"" +
                              reason + "\"},\"registration\":null,\"agentPort\":\"\","),
            std::string::npos)
      << StatusFile();
}

TEST_F(StartupTest, OtherDiscoveryErrorsLeaveOptInAlone) {
  const std::string original = std::string("{\"opt-in\":\"yes\",\"guid\":\"") + kGuid + "\"}";
  WriteConf(original);
  // An error that only mentions the attribute text is not that kind.
  discover_results_ = {base::Status::Error("Attribute telemetry-server-info not found, ctx O=acme"),
                       base::Status::Error("x")};
  EXPECT_EQ(Run(), kExitNoTelemetryServer);
  // The original is compact and a write would indent it, so equality means that the file was not
  // written at all, not just that the opt-in kept its value.
  EXPECT_EQ(Conf(), original);
}

TEST_F(StartupTest, AgentPortFromIpcFile) {
  struct Case {
    const char* name;
    const char* ipc;  // nullptr: no file
    std::string port;
    bool logged;
  };
  // Key names match whatever their case. A file that parses but holds no port inside its asi
  // object gives an empty port, not the default; 8000 is used only when the file is missing or the
  // value has the wrong type, and only then is a line logged.
  const std::vector<Case> cases = {
      {"port", R"({"asi":{"AGTPORT":"9000"}})", "9000", false},
      {"no port key", R"({"Asi":{}})", "", false},
      {"top-level key ignored", R"({"agtport":"9000"})", "", false},
      {"number", R"({"Asi":{"agtport":9000}})", "8000", true},
      {"missing", nullptr, "8000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answered opt-in is also \"yes\", so no opt-in line gets into the log.
    WriteConf(std::string("{\"opt-in\":\"yes\",\"guid\":\"") + kGuid + "\"}");
    ::unlink(t_.paths.ipc_conf.c_str());
    ::unlink(t_.paths.log_file.c_str());
    if (c.ipc) env::WriteTestFile(t_.paths.ipc_conf, c.ipc);
    calls_.clear();
    EXPECT_EQ(Run(), kExitShutdown);
    EXPECT_EQ(calls_.back(), "register 10.1.2.3:19000 " + c.port);
    std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    // A search limited to position 0 is a prefix test. Without an error, the first line is a later
    // one of the run, so the result has to be false.
    EXPECT_EQ(lines.front().rfind("Error while reading conf file err :", 0) == 0, c.logged)
        << lines.front();
    if (c.logged) {
      EXPECT_THAT(lines.front(), ::testing::EndsWith(", proceeding with default port"));
    }
  }
}

// Registration's retries log nothing; the status file shows them while it
// runs, and the attempts and last answer once it has failed.
TEST_F(StartupTest, FailedRegistrationEndsWithStatus32) {
  WriteConf(std::string("{\"opt-in\":\"yes\",\"guid\":\"") + kGuid + "\"}");
  std::vector<std::string> while_running;
  // Attempt number, status and error text. The second entry stands for an attempt that got no
  // answer, so its status is 0 and only the text says why.
  retries_ = {{1, 503, ""}, {2, 0, "connection refused"}};
  // Replaces the fixture's step in order to read the status file straight after each callback,
  // while registration is still running.
  steps_.register_with_telemetry_server = [&](const std::string&, const std::string&,
                                              const OnRegistrationRetry& on_retry) {
    for (const RegistrationRetry& retry : retries_) {
      on_retry(retry);
      while_running.push_back(StatusFile());
    }
    // The two retries reported above and the final refusal make 3 attempts; the 404 and \"boom\"
    // must replace what the last retry left in the status file.
    return RegistrationResult{base::Status::Error("boom"), "", 3, 404};
  };
  EXPECT_EQ(Run(), kExitNoTelemetryServer);
  EXPECT_EQ(LogLines().back(), "Cannot register to telemetry server. Exiting.");
  EXPECT_EQ(LogLines().size(), 2u) << "the default port's line, and no line for a retry";
  ASSERT_EQ(while_running.size(), 2u);
  EXPECT_THAT(
      while_running[0],
      ::testing::HasSubstr("\"registration\":{\"number\":1,\"time\":\"2024-03-01T12:00:00Z\","
                           "\"running\":true,\"ok\":false,\"port\":\"8000\",\"attempts\":1,"
                           "\"lastStatus\":503,\"result\":\"\"}"));
  EXPECT_THAT(while_running[1],
              ::testing::HasSubstr("\"running\":true,\"ok\":false,\"port\":\"8000\","
                                   "\"attempts\":2,\"lastStatus\":0,"
                                   "\"result\":\"connection refused\"}"));
  EXPECT_THAT(StatusFile(), ::testing::HasSubstr(
                                "\"registration\":{\"number\":1,\"time\":\"2024-03-01T12:00:00Z\","
                                "\"running\":false,\"ok\":false,\"port\":\"8000\",\"attempts\":3,"
                                "\"lastStatus\":404,\"result\":\"boom\"},"
                                "\"agentPort\":\"8000\","));
  EXPECT_EQ(t_.env.notifications().back(), "STOPPING=1\nSTATUS=stopping");
}

// Before a failed start ends the process, status.json says with which
// status and the line that says why; the log gains no line for it.
TEST_F(StartupTest, FailedStartRecordsExitStatusAndCause) {
  const std::string conf = std::string("{\"opt-in\":\"yes\",\"guid\":\"") + kGuid + "\"}";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::string cause;
    std::string last_log_line;  // "": no log
  };
  const std::string missing_log = t_.root + "/no/such/dir/agent.log";
  // The cause is often more precise than the last log line. Without a log it is the only trace of
  // the failure; when discovery fails it names the last attempt's error instead of the closing
  // message; when registration fails it adds the error in brackets.
  const Case cases[] = {
      {"no log folder", [&] { t_.ctx.paths.log_file = missing_log; }, kExitLocalConfig,
       "Failed to open log file. open " + missing_log + ": no such file or directory", ""},
      {"no telemetry.json", [] {}, kExitLocalConfig,
       "Error in reading Server GUID from conf file, err : open " + t_.paths.telemetry_conf +
           ": no such file or directory",
       "Error in reading Server GUID from conf file, err : open " + t_.paths.telemetry_conf +
           ": no such file or directory"},
      {"no telemetry server",
       [&] {
         WriteConf(conf);
         // The two attempts use up both entries, so the registration case that follows finds the
         // queue empty and gets past discovery.
         discover_results_ = {base::Status::Error("x"), base::Status::Error("dial: refused")};
       },
       kExitNoTelemetryServer, "Telemetry server discovery attempt 2 of 2 failed: dial: refused",
       "Unable to fetch Telemetry configuration, Giving up!!! Shutting down...."},
      {"registration refused",
       [&] {
         WriteConf(conf);
         registration_ = {base::Status::Error("status code = 404"), ""};
       },
       kExitNoTelemetryServer, "Cannot register to telemetry server. Exiting. (status code = 404)",
       "Cannot register to telemetry server. Exiting."},
  };
  // The first case points the log at a folder that does not exist. The paths are put back before
  // each case, or the later ones would also stop at opening the log.
  const telemetry::Paths paths = t_.ctx.paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_.ctx.paths = paths;
    ::unlink(t_.paths.telemetry_conf.c_str());
    ::unlink(t_.paths.log_file.c_str());
    // Must come after the unlinks, because some cases write the configuration that was just
    // removed.
    c.arrange();
    EXPECT_EQ(Run(), c.status);
    std::string cause;
    // No case expects -1, so an exit object without a status cannot pass unnoticed.
    int64_t status = -1;
    const json::Field exit_fields[] = {json::Field::String("cause", &cause),
                                       json::Field::Int64("status", &status)};
    const json::Record exit{"status.Exit", exit_fields};
    // Only the exit object is described, so the reader has to pass over the other members of the
    // status file. The fields store through pointers to the locals above, which are set once
    // ReadRecord returns.
    const json::Field fields[] = {json::Field::Object("exit", &exit)};
    ASSERT_TRUE(json::ReadRecord(StatusFile(), json::Record{"status.Status", fields}).ok())
        << StatusFile();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cause, c.cause);
    EXPECT_NE(StatusFile().find("\"phase\":\"stopping\""), std::string::npos);
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last_log_line);
  }
}

TEST_F(StartupTest, OptInComparedByteForByte) {
  struct Case {
    const char* stored;
    const char* answered;
    bool rewritten;
  };
  // The comparison ignores neither case nor emptiness: \"Yes\" replaces \"yes\", and an empty
  // answer is stored as an empty opt-in.
  for (const Case& c :
       std::vector<Case>{{"yes", "yes", false}, {"yes", "Yes", true}, {"yes", "", true}}) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.answered);
    const std::string original =
        std::string("{\"opt-in\":\"") + c.stored + "\",\"guid\":\"" + kGuid + "\"}";
    WriteConf(original);
    // With a port on file there is no default-port line, so the first line of the log is the one
    // about the opt-in, or the start message when nothing was written.
    env::WriteTestFile(t_.paths.ipc_conf, R"({"Asi":{"agtport":"9000"}})");
    ::unlink(t_.paths.log_file.c_str());
    registration_ = {base::Status::Ok(), c.answered};
    EXPECT_EQ(Run(), kExitShutdown);
    if (c.rewritten) {
      EXPECT_EQ(LogLines().front(), std::string("Opt-in information is set to ") + c.answered);
      EXPECT_EQ(Conf(), std::string("{\n \"opt-in\": \"") + c.answered + "\",\n \"guid\": \"" +
                            kGuid + "\"\n}");
    } else {
      EXPECT_EQ(LogLines().front(), "Agent started Successfully");
      EXPECT_EQ(Conf(), original);
    }
  }
}

// RPC calls are served while start-up registers. The answer's opt-in is
// compared with start-up's own record, not with the file: when they differ
// the answer is written, after (and over) a peer's change made meanwhile.
// The record holds "no" once discovery recorded it, whether or not that
// write reached the file.
TEST_F(StartupTest, AnsweredOptInComparedWithStartUpsRecord) {
  struct Case {
    const char* name;
    const char* stored;                 // the file before start-up
    bool no_telemetry_server_at_first;  // discovery records "no" first
    std::function<void()> meanwhile;    // what happens while registration runs
    const char* answered;
    const char* after;  // the file's opt-in afterwards
    bool logged;        // "Opt-in information is set to <answered>"
  };
  const std::string path = t_.paths.telemetry_conf;
  // Uses the same layout as the agent's own writes, so the text alone does not tell a rewrite from
  // an untouched file; the logged flag does that.
  auto conf = [](const std::string& opt_in) {
    return "{\n \"opt-in\": \"" + opt_in + "\",\n \"guid\": \"" + kGuid + "\"\n}";
  };
  auto peer_sets = [this](const char* opt_in) {
    // Makes the change through the function in the settings methods rather than by editing the
    // file, and checks that it was accepted; otherwise the case would test nothing.
    return [this, opt_in] { EXPECT_EQ(ChangeOptIn(t_.ctx, opt_in).HttpRespCode, 200); };
  };
  // The third case shows that the file is not consulted: it already says \"yes\", yet the answer
  // is written and logged because the record still says \"no\". When the file has vanished, the
  // write makes it again with its GUID, which therefore cannot come from the file.
  const std::vector<Case> cases = {
      {"peer's change overwritten by the answer", "no", false, peer_sets("maybe"), "yes", "yes",
       true},
      {"answer equals the record: the peer's change stays", "no", false, peer_sets("yes"), "no",
       "yes", false},
      {"peer's change equals the answer", "no", false, peer_sets("yes"), "yes", "yes", true},
      {"no change meanwhile", "no", false, [] {}, "yes", "yes", true},
      {"file gone meanwhile", "no", false, [&] { ::unlink(path.c_str()); }, "yes", "yes", true},
      // Discovery's write of "no" failed (the file stayed "yes"): the record
      // says "no", like the answer, so nothing is written.
      {"discovery's no not stored", "yes", true, [] {}, "no", "yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(conf(c.stored));
    ::unlink(t_.paths.log_file.c_str());
    int discoveries = 0;
    steps_.discover_telemetry = [&]() -> base::Result<std::string> {
      // The counter moves only in cases that ask for a failed first attempt: call 1 goes on to the
      // failure below, call 2 returns the address.
      if (!c.no_telemetry_server_at_first || ++discoveries > 1) {
        return std::string("10.1.2.3:19000");
      }
      // The write of "no" that follows fails: the status file's write of
      // this attempt comes first.
      t_.env.SetFault({env::FileOp::kReplaceFile, 2, EROFS, false});
      return AttributeNotFound();
    };
    steps_.register_with_telemetry_server = [&](const std::string&, const std::string&,
                                                const OnRegistrationRetry&) {
      // Runs inside registration, so the change falls after start-up has made its record and
      // before the answer is compared with it.
      c.meanwhile();
      return RegistrationResult{base::Status::Ok(), c.answered, 1, 200};
    };
    EXPECT_EQ(Run(), kExitShutdown);
    EXPECT_EQ(Conf(), conf(c.after));
    std::vector<std::string> lines = LogLines();
    const std::string line = std::string("Opt-in information is set to ") + c.answered;
    // Counts the line instead of looking at a fixed place, because the log also holds the
    // default-port line and, in the last case, those of the failed discovery.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.logged ? 1 : 0)
        << ::testing::PrintToString(lines);
  }
}

// At most one argument is accepted, spelled exactly. An empty argument is a usage error, not the
// same as none.
TEST(ParseArgumentsTest, OnlyVersionAndHelp) {
  struct Case {
    std::vector<const char*> args;
    Invocation want;
  } cases[] = {
      {{}, Invocation::kRun},
      {{"--version"}, Invocation::kVersion},
      {{"--help"}, Invocation::kHelp},
      {{"-h"}, Invocation::kUsageError},
      {{"--Version"}, Invocation::kUsageError},
      {{""}, Invocation::kUsageError},
      {{"--version", "--help"}, Invocation::kUsageError},
  };
  for (const Case& c : cases) {
    // The program's name fills argv[0] and does not count as an argument. The vector has no null
    // pointer at its end, so the parser must go by argc.
    std::vector<const char*> argv = {"telemetry-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ParseArguments(static_cast<int>(argv.size()), argv.data()), c.want)
        << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(VersionText(), "telemetry-agent 1.0.0\n");
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheOthersAreTold) {
  telemetry::testing::TestContext t;
  t.MakeDirs();
  // Under this mask a plain mkdir with 0755 would give 0700, so the mode checked below shows that
  // the lock code sets it in spite of the mask. The old mask is put back at once because it
  // applies to the whole process.
  mode_t old_mask = ::umask(077);
  base::Result<base::UniqueFd> first = TakeInstanceLock(t.ctx);
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.status().message();
  struct stat st;
  ASSERT_EQ(::stat(t.paths.run_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "made with its mode whatever the umask";
  EXPECT_EQ(env::ReadTestFile(t.paths.pid_file), "4242\n");

  // A second process id makes it visible who wrote the pid file: it must keep 4242 while the first
  // holder has the lock and say 99 once the lock has changed hands.
  t.env.SetProcessId(99);
  // Both attempts come from one process, so the lock has to belong to the open file; a POSIX
  // record lock, which belongs to the process, would let the second one through.
  base::Result<base::UniqueFd> second = TakeInstanceLock(t.ctx);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "telemetry-agent: another instance is running (pid 4242)");
  EXPECT_EQ(env::ReadTestFile(t.paths.pid_file), "4242\n");

  // The holder has not written its pid yet.
  env::WriteTestFile(t.paths.pid_file, "");
  // Emptying the file does not free the lock; the refusal stays and only leaves out the pid it
  // cannot read.
  EXPECT_EQ(TakeInstanceLock(t.ctx).status().message(),
            "telemetry-agent: another instance is running");

  // Closing the descriptor is what releases the lock, so the holder must keep it open for as long
  // as it runs.
  first->Reset();
  base::Result<base::UniqueFd> third = TakeInstanceLock(t.ctx);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(env::ReadTestFile(t.paths.pid_file), "99\n");
}

TEST(InstanceLockTest, WithoutRunParentItFailsNamingTheLock) {
  telemetry::testing::TestContext t;  // nothing made below the root
  base::Result<base::UniqueFd> lock = TakeInstanceLock(t.ctx);
  ASSERT_FALSE(lock.ok());
  // Only the last directory is created, not its parents, so mkdir fails with ENOENT. The message
  // names both the lock file and the step that failed.
  EXPECT_EQ(lock.status().message(), "telemetry-agent: cannot take the instance lock " +
                                         t.paths.pid_file + ": mkdir " + t.paths.run_dir +
                                         ": no such file or directory");
}

}  // namespace
}  // namespace agent
