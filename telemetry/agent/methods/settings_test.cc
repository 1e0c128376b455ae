/*
 * Runs ChangeOptIn on a configuration file on disk and checks the reply, the file and the log
 * together. One test walks a table of starting files, the other makes the replacing write fail.
 * The fixture makes the directories and opens the log before the test body runs.
 */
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
};

TEST_F(SettingsTest, OptInChanges) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: missing
    std::string opt_in;
    const char* code;   // "" for success
    std::string after;  // the file afterwards
  };
  // `after` is compared byte for byte, so the indent, the member order and the escapes for < and &
  // are part of what is tested.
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
    // The unlink above clears what the previous case left, so a null `file` means there is no file
    // when the call reads it.
    if (c.file) env::WriteTestFile(t_.paths.telemetry_conf, c.file);
    RPCResp r = ChangeOptIn(t_.ctx, c.opt_in);
    EXPECT_EQ(r.HttpErrorCode.String(), c.code);
    // `code` also decides these two checks: "" expects no error and 200, other values an error and
    // 500.
    EXPECT_EQ(r.Err, std::string(c.code) != "");
    EXPECT_EQ(r.HttpRespCode, std::string(c.code) != "" ? 500 : 200);
    EXPECT_EQ(Conf(), c.after);
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Received the OptIn change request : {yes}\n"));
  // The text opt-in=no does not decode, so the struct shown is still empty.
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
  // Still the compact text; a rewrite would have indented it.
  EXPECT_EQ(Conf(), R"({"opt-in":"no","guid":"g"})");
}

}  // namespace
}  // namespace agent
