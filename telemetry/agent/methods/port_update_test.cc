#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/agent/methods/agent_methods.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `UpdateAgentConfig` at rest: it logs its argument; a port other than the
// one kept registers with it (and the call returns only after that
// registration) and is kept, whether the registration succeeds or not;
// nothing happens before start-up has set the port, nor for the port kept.
// The reply is untouched.
TEST(PortUpdateTest, AnUpdateRegistersOnlyANewPort) {
  struct Case {
    const char* name;
    std::string held, update;
    bool registers;
    std::string after;
  };
  const Case cases[] = {
      {"same port", "8000", "8000", false, "8000"},
      {"new port", "8000", "8001", true, "8001"},
      {"not yet set", "", "8001", false, ""},
      {"empty update", "8000", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::testing::TestContext t;
    t.OpenLog();
    AgentState state;
    state.set_agent_port(c.held);
    state.set_telemetry_server_addr("10.1.2.3:19000");
    std::vector<std::string> registrations;
    AgentMethods methods(t.ctx, state, [&](const std::string& address, const std::string& port) {
      registrations.push_back(address + " " + port + " while the port was " + state.agent_port());
    });
    const MethodOutcome out = methods.UpdateAgentConfig(AgtPelInfo{AgtSpecInfo{c.update}});
    EXPECT_EQ(out.reply.HttpRespCode, 0);
    EXPECT_TRUE(out.call_error.ok());
    if (c.registers) {
      EXPECT_THAT(registrations,
                  ElementsAre("10.1.2.3:19000 " + c.update + " while the port was " + c.held));
    } else {
      EXPECT_THAT(registrations, IsEmpty());
    }
    EXPECT_EQ(state.agent_port(), c.after);
    EXPECT_THAT(t.LogMessages(), ElementsAre("agent config - {Asi:{AgtPort:" + c.update + "}}"));
  }
}

}  // namespace
}  // namespace agent
