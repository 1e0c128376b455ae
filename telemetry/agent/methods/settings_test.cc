#include "telemetry/agent/methods/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using ::testing::HasSubstr;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.MakeDirs();
    t_.OpenLog();
  }
  std::string Conf() { return env::ReadTestFile(t_.paths.telemetry_conf); }
  std::string Log() { return t_.LogText(); }

  telemetry::testing::TestContext t_;
  AgentState state_;
};

TEST_F(SettingsTest, OptInChanges) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: missing
    std::string opt_in;
    const char* code;   // "" for success
    std::string after;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"no to yes", "{\n \"opt-in\": \"no\",\n \"guid\": \"g1\"\n}", "yes", "",
       "{\n \"opt-in\": \"yes\",\n \"guid\": \"g1\"\n}"},
      {"extra members dropped", R"({"GUID":"g2","x":[1],"opt-in":"no"})", "a<b&", "",
       "{\n \"opt-in\": \"a\\u003cb\\u0026\",\n \"guid\": \"g2\"\n}"},
      {"empty object", "{}", "", "", "{\n \"opt-in\": \"\",\n \"guid\": \"\"\n}"},
      {"null", "null", "yes", "", "{\n \"opt-in\": \"yes\",\n \"guid\": \"\"\n}"},
      {"not json", "opt-in=no", "yes", "ErrUnmarshallingFailed", "opt-in=no"},
      {"missing", nullptr, "yes", "ErrOpeningTelConf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(t_.paths.telemetry_conf.c_str());
    if (c.file) env::WriteTestFile(t_.paths.telemetry_conf, c.file);
    RPCResp r = ChangeOptIn(t_.ctx, c.opt_in);
    EXPECT_EQ(r.HttpErrorCode.String(), c.code);
    EXPECT_EQ(r.Err, std::string(c.code) != "");
    EXPECT_EQ(r.HttpRespCode, std::string(c.code) != "" ? 500 : 200);
    EXPECT_EQ(Conf(), c.after);
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Received the OptIn change request : {yes}\n"));
  EXPECT_THAT(log, HasSubstr(" Error in Unmarshalling the telemety conf, data : {OptIn: GUID:}\n"));
  EXPECT_THAT(log, HasSubstr(" Error while reading the telemetry conf file, err : open " +
                             t_.paths.telemetry_conf + ": no such file or directory\n"));
}

TEST_F(SettingsTest, OptInWriteFailureIsReported) {
  env::WriteTestFile(t_.paths.telemetry_conf, R"({"opt-in":"no","guid":"g"})");
  t_.env.FailReplaceFile("write x: no space left on device");
  RPCResp r = ChangeOptIn(t_.ctx, "yes");
  EXPECT_EQ(r.HttpErrorCode, ErrTelConfigWriteFailed);
  EXPECT_EQ(r.HttpErrorMessage, "Error while writing the conf file");
  EXPECT_THAT(
      Log(),
      HasSubstr(" Error while writing the conf file, err : write x: no space left on device\n"));
  EXPECT_EQ(Conf(), R"({"opt-in":"no","guid":"g"})");
}

TEST_F(SettingsTest, AgentPortUpdates) {
  struct Case {
    const char* name;
    std::string held, update;
    bool registers;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"same port", "8000", "8000", false, "8000"},
      {"new port", "8000", "8001", true, "8001"},
      {"not yet set", "", "8001", false, ""},
      {"empty update", "8000", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.set_agent_port(c.held);
    state_.set_telemetry_server_addr("10.1.2.3:19000");
    std::vector<std::string> registrations;
    RPCResp r = UpdateAgentPort(t_.ctx, state_, c.update,
                                [&](const std::string& addr, const std::string& port) {
                                  registrations.push_back(addr + " " + port);
                                });
    EXPECT_EQ(r.HttpRespCode, 0);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(registrations.size(), c.registers ? 1u : 0u);
    if (c.registers) {
      EXPECT_EQ(registrations[0], "10.1.2.3:19000 " + c.update);
    }
    EXPECT_EQ(state_.agent_port(), c.after);
  }
  EXPECT_THAT(Log(), HasSubstr(" agent config - {Asi:{AgtPort:8001}}\n"));
}

}  // namespace
}  // namespace agent
