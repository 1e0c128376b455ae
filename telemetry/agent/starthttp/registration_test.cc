/*
 * Drives RegisterWithTelemetryServer against a local HTTPS test server and checks the requests
 * received, the waits, the retries reported and the lines logged. The fixture writes certificates
 * and configuration, lets InitClient build the real client from them and empties the log before
 * each test. A test typically scripts the server's answers in order, registers and compares the
 * counts; scripts for the retry limits end with one answer too many, which would change the
 * outcome if the call went on. Waits are read from the environment's record of sleeps.
 */
#include "telemetry/agent/starthttp/registration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/test_env.h"
#include "platform/https/test_server.h"
#include "platform/log/logger.h"
#include "platform/x509/test_certs.h"
#include "telemetry/agent/starthttp/init_client.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using https::testing::Answer;
using https::testing::RecordedRequest;
using https::testing::TestServer;
using x509::testing::ReadTestCert;
using namespace std::chrono_literals;

// Holds <, & and >, which the JSON body must escape and the log line must show as they are.
constexpr char kServerName[] = "SRV<&>1";

class RegistrationTest : public ::testing::Test {
 protected:
  // Only ca.pem goes into the certificate directory, so a server's certificate has to verify
  // against it to be accepted. The files must exist before SetUp runs InitClient.
  RegistrationTest() {
    t_.OpenLog();
    env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
    env::WriteTestFile(t_.paths.server_cert, ReadTestCert("client.pem"));
    env::WriteTestFile(t_.paths.server_key, ReadTestCert("client.key"));
    env::WriteTestFile(t_.paths.mhx_conf, std::string("mhx.server-name=") + kServerName + "\n");
  }

  // InitClient runs here and not in the constructor because ASSERT macros return from the
  // function, which a constructor doesn't allow.
  void SetUp() override {
    base::Status s = InitClient(t_.ctx, state_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    state_.set_server_guid("guid-1");
    ASSERT_TRUE(server_.ok());
    ClearLog();
  }

  RegistrationResult Register(const std::string& port = "8000") {
    return RegisterAt(server_.NameAddr(), port);
  }
  // Registers, recording the retries it reports in retries_.
  RegistrationResult RegisterAt(const std::string& addr, const std::string& port = "8000") {
    return RegisterWithTelemetryServer(
        t_.ctx, state_, addr, port, [this](const RegistrationRetry& r) {
          // Numbers start at 1 and grow by one, so the first retry finds retries_ empty and
          // reports attempt 1. retries_ isn't cleared between calls, so a test can make only one
          // call that retries.
          EXPECT_EQ(r.attempt, static_cast<int>(retries_.size()) + 1);
          // Reported before its wait.
          EXPECT_EQ(t_.env.sleeps().size(), retries_.size());
          retries_.push_back(r);
        });
  }
  // The status code of each retried attempt's answer, 0 for none.
  std::vector<long> RetriedStatuses() const {
    std::vector<long> out;
    for (const RegistrationRetry& r : retries_) out.push_back(r.status);
    return out;
  }

  std::string Url() const { return "https://" + server_.NameAddr() + "/api/v1/telemetry/register"; }

  void ClearLog() { std::filesystem::resize_file(t_.paths.log_file, 0); }

  // The messages logged, without the date and time.
  std::vector<std::string> Lines() const { return t_.LogMessages(); }

  // Also checks the length of each wait; a wrong one fails the test but the count is still
  // returned.
  size_t Waits() const {
    for (auto d : t_.env.sleeps()) EXPECT_EQ(d, 10s);
    return t_.env.sleeps().size();
  }

  telemetry::testing::TestContext t_;
  AgentState state_;
  TestServer server_;
  std::vector<RegistrationRetry> retries_;
};

TEST_F(RegistrationTest, SendsTheRecordAndTakesTheOptIn) {
  server_.Script({{.body = R"({"opt-in":"yes","extra":[1,2]})"}});
  RegistrationResult r = Register("8000");
  EXPECT_TRUE(r.status.ok()) << r.status.ToString();
  EXPECT_EQ(r.opt_in, "yes");

  std::vector<RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/v1/telemetry/register");
  EXPECT_EQ(
      q.body,
      R"({"name":"SRV\u003c\u0026\u003e1","host":"agent.example.test:8000","guid":"guid-1"})");
  EXPECT_EQ(q.Header("Host"), server_.NameAddr());
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(q.HasHeader("Cookie"));
  EXPECT_FALSE(q.HasHeader("Authorization"));
  // Taken from the certificate the client presented, so this shows that the identity from
  // client.pem went out in the handshake.
  EXPECT_EQ(q.client_cn, "agent.example.test");

  // Unlike the body, the log shows the name unescaped.
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"Registered agent with telemetry server : "
                                     "{Name:SRV<&>1 Host:agent.example.test:8000 GUID:guid-1}"});
  EXPECT_EQ(Waits(), 0u);
}

// Sorts answers by what the call makes of them on the spot: statuses below 300 or from 600 up
// reach the decoder, the rest fail with their status and body logged. No row waits, not even the
// cut-short 503, because the unreadable body is noticed before the status counts.
TEST_F(RegistrationTest, AnswerClasses) {
  const std::string ok_line =
      "Registered agent with telemetry server : {Name:SRV<&>1 Host:agent.example.test:8000 "
      "GUID:guid-1}";
  const std::string decode_line =
      "Error unmarshalling(JSON) response for agent registration SRV<&>1";
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string want;  // "ok:<opt-in>" or "error"
    std::string line;
    // Requests the server should see; only the redirect rows need more than one, as the client
    // follows the redirect within a single attempt.
    size_t requests = 1;
  } cases[] = {
      {"OPT-IN key", {{.body = R"({"OPT-IN":"Yes"})"}}, "ok:Yes", ok_line},
      {"empty object", {{.body = "{}"}}, "ok:", ok_line},
      {"null body", {{.body = "null"}}, "ok:", ok_line},
      {"null member", {{.body = R"({"opt-in":null})"}}, "ok:", ok_line},
      {"650 decoded like 200", {{.status = 650, .body = R"({"opt-in":"no"})"}}, "ok:no", ok_line},
      {"201", {{.status = 201, .body = R"({"opt-in":"x"})"}}, "ok:x", ok_line},
      {"gzip", {{.body = R"({"opt-in":"zip"})", .gzip = true}}, "ok:zip", ok_line},
      {"redirect followed",
       {{.status = 307, .body = "", .headers = {{"Location", "/moved"}}},
        {.body = R"({"opt-in":"moved"})"}},
       "ok:moved",
       ok_line,
       2},
      {"redirect whose body never ends",
       {{.status = 307, .body = "", .headers = {{"Location", "/moved"}}, .endless = true},
        {.body = R"({"opt-in":"moved"})"}},
       "ok:moved",
       ok_line,
       2},
      {"204 empty body", {{.status = 204, .body = ""}}, "error", decode_line},
      {"numeric opt-in", {{.body = R"({"opt-in":5})"}}, "error", decode_line},
      {"array", {{.body = "[]"}}, "error", decode_line},
      {"404 not retried",
       {{.status = 404, .body = "not here"}},
       "error",
       "Telemetry responded with error while registering agent SRV<&>1: status code = 404, "
       "error = not here"},
      {"300 is an error",
       {{.status = 300, .body = "choose"}},
       "error",
       "Telemetry responded with error while registering agent SRV<&>1: status code = 300, "
       "error = choose"},
      {"599 is an error",
       {{.status = 599, .body = ""}},
       "error",
       "Telemetry responded with error while registering agent SRV<&>1: status code = 599, "
       "error = "},
      // 2 MB that inflate to 2 GiB: the attempt fails once 1 MiB is decoded.
      {"gzip bomb",
       {{.bomb_mib = 2048}},
       "error",
       "Error while reading telemetry response for agent SRV<&>1 registration, err: http: "
       "response body too large (over 1048576 bytes after decoding)"},
      {"body cut short",
       {{.status = 503, .body = "part", .truncate = true}},
       "error",
       "Error while reading telemetry response for agent SRV<&>1 registration, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row keeps leftover answers and recorded requests from reaching the next
    // one.
    TestServer server;
    ASSERT_TRUE(server.ok());
    server.Script(c.answers);
    ClearLog();
    RegistrationResult r = RegisterWithTelemetryServer(t_.ctx, state_, server.NameAddr(), "8000");
    EXPECT_EQ(r.status.ok() ? "ok:" + r.opt_in : "error", c.want) << r.status.ToString();
    if (!r.status.ok()) {
      EXPECT_EQ(r.opt_in, "");
    }
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
  EXPECT_EQ(Waits(), 0u);
}

// With a limit of 5, retry counts 0 to 5 pass the check and wait, and count 6 on the seventh
// answer ends the call: seven requests, six waits.
TEST_F(RegistrationTest, Seven503AnswersMakeSevenRequestsAndSixWaits) {
  std::vector<Answer> answers;
  for (int i = 1; i <= 7; ++i)
    answers.push_back({.status = 503, .body = "busy " + std::to_string(i)});
  // Would turn the call into a success if one retry too many were made.
  answers.push_back({.body = R"({"opt-in":"never reached"})"});
  server_.Script(answers);
  RegistrationResult r = Register();
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.opt_in, "");
  EXPECT_EQ(server_.Requests().size(), 7u);
  EXPECT_EQ(Waits(), 6u);
  EXPECT_EQ(r.attempts, 7);
  EXPECT_EQ(r.last_status, 503);
  EXPECT_EQ(RetriedStatuses(), std::vector<long>(6, 503));
  // No line for a retry: only the outcome's.
  EXPECT_EQ(Lines(), std::vector<std::string>{"Telemetry responded with error while registering "
                                              "agent SRV<&>1: status code = 503, error = busy 7"});
  // Every attempt sent the same bytes.
  for (const RecordedRequest& q : server_.Requests()) EXPECT_EQ(q.body, server_.Requests()[0].body);
}

// Both 504 and 503 lead to a wait. The third answer sets no status in the script and still reports
// 200, the server's default, and the two refused attempts leave no line in the log.
TEST_F(RegistrationTest, UnavailableThenSuccess) {
  server_.Script(
      {{.status = 504, .body = ""}, {.status = 503, .body = ""}, {.body = R"({"opt-in":"ok"})"}});
  RegistrationResult r = Register();
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.opt_in, "ok");
  EXPECT_EQ(Waits(), 2u);
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.last_status, 200);
  EXPECT_EQ(RetriedStatuses(), (std::vector<long>{504, 503}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"Registered agent with telemetry server : "
                                              "{Name:SRV<&>1 Host:agent.example.test:8000 "
                                              "GUID:guid-1}"});
}

// A closed connection gives no answer, so the limit for sending applies: counts 0 to 3 wait, and
// count 4 ends the call after five attempts. That is two attempts fewer than with 503 answers.
TEST_F(RegistrationTest, FiveFailedSendingsMakeFiveAttemptsAndFourWaits) {
  server_.Script({{.close = true},
                  {.close = true},
                  {.close = true},
                  {.close = true},
                  {.close = true},
                  {.body = R"({"opt-in":"never reached"})"}});
  RegistrationResult r = Register();
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(server_.Requests().size(), 5u);
  EXPECT_EQ(Waits(), 4u);
  EXPECT_EQ(r.attempts, 5);
  EXPECT_EQ(r.last_status, 0);
  ASSERT_EQ(RetriedStatuses(), std::vector<long>(4, 0));
  for (const RegistrationRetry& retry : retries_) {
    EXPECT_EQ(retry.error.rfind("Post \"" + Url() + "\": ", 0), 0u) << retry.error;
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string want =
      "Error sending request to CTS, URI: " + Url() + ", err: Post \"" + Url() + "\": ";
  EXPECT_EQ(lines[0].substr(0, want.size()), want);
  // The logged text and the returned error must be the same.
  EXPECT_EQ(lines[0],
            "Error sending request to CTS, URI: " + Url() + ", err: " + r.status.message());
}

// Uses a port nobody listens on, so even the connection fails; this is counted like any other
// failed sending.
TEST_F(RegistrationTest, NoListenerFailsAfterFiveAttempts) {
  const std::string addr = "127.0.0.1:" + std::to_string(https::testing::UnusedPort());
  RegistrationResult r = RegisterAt(addr);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(Waits(), 4u);
  EXPECT_EQ(RetriedStatuses(), std::vector<long>(4, 0));
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error sending request to CTS, URI: https://" + addr +
                               "/api/v1/telemetry/register, err: ",
                           0),
            0u);
}

// The handshake fails on the server's certificate before any request is sent, so the server
// records none, yet the call still spends all four waits as for a closed connection.
TEST_F(RegistrationTest, UntrustedServerCountsAsFailedSending) {
  TestServer untrusted({.cert = "server_untrusted.pem", .key = "server_untrusted.key"});
  ASSERT_TRUE(untrusted.ok());
  RegistrationResult r = RegisterAt(untrusted.NameAddr());
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(Waits(), 4u);
  EXPECT_TRUE(untrusted.Requests().empty());
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error sending request to CTS, URI: ", 0), 0u);
  // The line, the call's error and each retry's say whose certificate was
  // refused.
  const std::string whose =
      " (this agent does not trust the telemetry server's certificate: see "
      "the CA certificates in " +
      t_.paths.cert_dir + " and the address the certificate is valid for)";
  ASSERT_EQ(retries_.size(), 4u);
  for (const std::string& text :
       {lines[0], r.status.message(), retries_[0].error, retries_[3].error}) {
    EXPECT_TRUE(text.ends_with(whose)) << text;
  }
}

TEST_F(RegistrationTest, FailedSendingsAnd503sShareOneCount) {
  // Two failed sendings, then 503s: attempts three to six are retried and
  // the seventh ends the call.
  std::vector<Answer> answers = {{.close = true}, {.close = true}};
  // The body carries the attempt's number, so "b7" in the log proves which answer ended the call;
  // b8 is there to be left over.
  for (int i = 3; i <= 8; ++i) answers.push_back({.status = 503, .body = "b" + std::to_string(i)});
  server_.Script(answers);
  RegistrationResult r = Register();
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(server_.Requests().size(), 7u);
  EXPECT_EQ(Waits(), 6u);
  // Counts 0 and 1 go to the failed sendings, 2 to 5 to the 503s, and 6 exceeds the limit of 5.
  EXPECT_EQ(RetriedStatuses(), (std::vector<long>{0, 0, 503, 503, 503, 503}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"Telemetry responded with error while registering "
                                              "agent SRV<&>1: status code = 503, error = b7"});
}

// The 504s use up the shared count: the fifth attempt is at count 4, above the limit of 3 for
// sending, so its very first failed sending isn't retried. A fifth 504 in its place would have
// been.
TEST_F(RegistrationTest, FailedSendingAfterFour504sEndsTheCall) {
  server_.Script({{.status = 504, .body = ""},
                  {.status = 504, .body = ""},
                  {.status = 504, .body = ""},
                  {.status = 504, .body = ""},
                  {.close = true},
                  {.body = "{}"}});
  RegistrationResult r = Register();
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(server_.Requests().size(), 5u);
  EXPECT_EQ(Waits(), 4u);
  EXPECT_EQ(RetriedStatuses(), std::vector<long>(4, 504));
  EXPECT_EQ(r.attempts, 5);
  EXPECT_EQ(r.last_status, 0);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error sending request to CTS, URI: " + Url(), 0), 0u);
}

// Missing pieces don't stop a registration. An empty name and an empty port still leave the colon,
// so the host is ":", and the log shows it as "Host::", the label's colon followed by the value.
TEST_F(RegistrationTest, EmptyDnsNameAndUnreadableServerName) {
  state_.set_umx_server_dns("");
  ASSERT_TRUE(std::filesystem::remove(t_.paths.mhx_conf));
  server_.Script({{.body = R"({"opt-in":"yes"})"}});
  RegistrationResult r = Register("");
  EXPECT_TRUE(r.status.ok());
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, R"({"name":"","host":":","guid":"guid-1"})");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Failed to get server name, error = ", 0), 0u);
  EXPECT_EQ(lines[1], "Registered agent with telemetry server : {Name: Host:: GUID:guid-1}");
}

// A default AgentState has no client. The server is up and would answer, so no request and no wait
// show that the call ended before its first attempt.
TEST_F(RegistrationTest, WithoutAClientItFailsAtOnce) {
  AgentState no_client;
  RegistrationResult r = RegisterWithTelemetryServer(t_.ctx, no_client, server_.NameAddr(), "8000");
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.opt_in, "");
  EXPECT_EQ(Waits(), 0u);
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("Error sending request to CTS, URI: " + Url() + ", err: ", 0), 0u);
}

// The blank in the host makes the URL check fail, so the retry loop is never entered; the log
// still shows the address as given.
TEST_F(RegistrationTest, AddressThatMakesNoUrlFailsAtOnce) {
  RegistrationResult r = RegisterWithTelemetryServer(t_.ctx, state_, "bad host:19000", "8000");
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(Waits(), 0u);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("Error sending request to CTS, URI: https://bad host:19000/api/v1/"
                             "telemetry/register, err: parse ",
                             0),
            0u);
}

TEST_F(RegistrationTest, TwoRegistrationsAtOnce) {
  // A default answer serves both calls in any order, and its delay makes them overlap.
  server_.SetDefault({.body = R"({"opt-in":"yes"})", .delay_seconds = 0.2});
  RegistrationResult a;
  RegistrationResult b;
  // Each thread writes its own result, read after the joins. retries_ has no lock, so this works
  // only because neither call retries.
  std::thread t1([&] { a = Register("8000"); });
  std::thread t2([&] { b = Register("9000"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.status.ok()) << a.status.ToString();
  EXPECT_TRUE(b.status.ok()) << b.status.ToString();
  EXPECT_EQ(a.opt_in, "yes");
  EXPECT_EQ(b.opt_in, "yes");
  std::vector<RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].peer_port, reqs[1].peer_port);  // each on a connection of its own
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The calls may finish in either order; sorting puts port 8000 before 9000.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0],
            "Registered agent with telemetry server : {Name:SRV<&>1 Host:agent.example.test:8000 "
            "GUID:guid-1}");
  EXPECT_EQ(lines[1],
            "Registered agent with telemetry server : {Name:SRV<&>1 Host:agent.example.test:9000 "
            "GUID:guid-1}");
}

}  // namespace
}  // namespace agent
