// The shipped agent binary through waits of real time (both discovery
// waits, 120 s and 240 s; a directory's answer limit, 120 s): minutes long,
// so outside the default run (label "long").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/e2e/agent_e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class AgentBinaryLongE2eTest : public AgentE2eTest {};

// No telemetry server named in the directory: "no" is stored after the
// first attempt only, both waits pass, and the agent gives up with status 32.
TEST_F(AgentBinaryLongE2eTest, NoTelemetryServerNamedGivesStatus32AfterBothWaits) {
  if (RanInSandbox(600s)) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld(NoTelemetryServerNamed()));
  World& w = world();
  auto started = std::chrono::steady_clock::now();
  w.StartAgent();
  EXPECT_EQ(w.agent().Wait(480s), 32);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 360s);
  std::smatch guid;
  const std::string conf = w.TelemetryConf();
  EXPECT_TRUE(std::regex_match(
      conf, guid, std::regex("\\{\n \"opt-in\": \"no\",\n \"guid\": \"[0-9a-f-]{36}\"\n\\}")))
      << conf;
  const std::vector<std::string> attempt = {
      "ldap admin bind succeeded",
      "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=servers,O=acme",
      "Attribute telemetry-server-info not found, ctx OU=servers,O=acme",
      "Attribute telemetry-server-info not found, ctx O=acme",
  };
  const std::string reason =
      "Attribute telemetry-server-info not found, ctx O=acme (no container above this server "
      "in the directory names a telemetry server)";
  std::vector<std::string> expected = attempt;
  expected.push_back("Telemetry server discovery attempt 1 of 2 failed: " + reason);
  expected.push_back(
      "Attribute telemetry-server-info not found, setting opt-in information to \"no\"");
  expected.push_back("Unable to fetch Telemetry configuration, going to sleep for 120 seconds.");
  expected.insert(expected.end(), attempt.begin(), attempt.end());
  expected.push_back("Telemetry server discovery attempt 2 of 2 failed: " + reason);
  expected.push_back("Unable to fetch Telemetry configuration, going to sleep for 240 seconds.");
  expected.push_back("Unable to fetch Telemetry configuration, Giving up!!! Shutting down....");
  std::vector<std::string> log = w.LogMessages();
  // First, the start-up's certificate line (the world's files are in order).
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().rfind("Certificate check: this server's certificate ", 0), 0u)
      << log.front();
  log.erase(log.begin());
  EXPECT_EQ(log, expected);
  // The status file keeps the reason after the agent has gone.
  EXPECT_NE(w.StatusFile().find("\"phase\":\"stopping\""), std::string::npos) << w.StatusFile();
  EXPECT_NE(w.StatusFile().find("\"ok\":false,\"result\":\"" + reason + "\"}"), std::string::npos)
      << w.StatusFile();
  EXPECT_TRUE(w.Registrations().empty());
}

// Port 636 accepts connections and never answers (slapd serves 389 only):
// the TLS handshake gives up after its two minutes, the fallback to 389
// binds, and start-up completes.
TEST_F(AgentBinaryLongE2eTest, SilentLdapsIsGivenUpAfterTwoMinutesAndTheFallbackRuns) {
  if (RanInSandbox(300s)) return;
  WorldOptions options;
  options.ldaps = false;
  ASSERT_NO_FATAL_FAILURE(StartWorld(options));
  // The sandbox's own network: the kernel completes connections to this
  // listener, and nobody reads or answers them.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(636);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);

  World& w = world();
  auto started = std::chrono::steady_clock::now();
  w.StartAgent();
  ASSERT_TRUE(w.WaitForLog("Agent started Successfully", 200s))
      << "start-up did not complete; agent status " << w.agent().Wait(0ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 120s);
  // The 636 attempt's failure, then the fallback's bind (after the
  // certificate check line that opens the log).
  std::vector<std::string> log = w.LogMessages();
  auto failed = std::find(log.begin(), log.end(),
                          "Failed to stablish connection over port: 636, err: tls: handshake with "
                          "agent.sandbox.test failed: no answer within 120s");
  ASSERT_NE(failed, log.end()) << ::testing::PrintToString(log);
  ASSERT_NE(failed + 1, log.end());
  EXPECT_EQ(failed[1], "ldap admin bind succeeded");
  EXPECT_EQ(
      std::count_if(log.begin(), failed,
                    [](const std::string& m) { return m.rfind("Certificate check", 0) != 0; }),
      0)
      << "only the certificate check comes before the failure";
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

}  // namespace
}  // namespace e2e
