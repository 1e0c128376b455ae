// The shipped agent binary through both discovery waits (120 s and 240 s of
// real time): minutes long, so outside the default run (label "long").
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
  std::vector<std::string> expected = attempt;
  expected.push_back(
      "Attribute telemetry-server-info not found, setting opt-in information to \"no\"");
  expected.push_back("Unable to fetch Telemetry configuration, going to sleep for 120 seconds.");
  expected.insert(expected.end(), attempt.begin(), attempt.end());
  expected.push_back("Unable to fetch Telemetry configuration, going to sleep for 240 seconds.");
  expected.push_back("Unable to fetch Telemetry configuration, Giving up!!! Shutting down....");
  EXPECT_EQ(w.LogMessages(), expected);
  EXPECT_TRUE(w.Registrations().empty());
}

}  // namespace
}  // namespace e2e
