#include "telemetry/agent/config/config_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { t_.MakeDirs(); }
  std::string Conf() { return env::ReadTestFile(t_.paths.telemetry_conf); }
  std::string Log() { return t_.LogText(); }
  void OpenLog() { t_.OpenLog(); }

  telemetry::testing::TestContext t_;
};

TEST_F(ConfigFileTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string opt_in, guid;  // the record after the read (unchanged on failure)
  };
  const std::vector<Case> cases = {
      {"only opt-in", R"({"opt-in":"no"})", true, "no", ""},
      {"capitals", R"({"OPT-IN":"yes","GUID":"g"})", true, "yes", "g"},
      {"unknown key ignored", R"({"x":[1,{"y":2}],"guid":"g"})", true, "", "g"},
      {"last duplicate wins", R"({"guid":"a","Guid":"b"})", true, "", "b"},
      {"null member", R"({"opt-in":null,"guid":"g"})", true, "", "g"},
      {"null document", " null ", true, "", ""},
      {"escaped", R"({"opt-in":"a\u003cb"})", true, "a<b", ""},
      {"empty file", "", false, "old", "old"},
      {"number opt-in", R"({"opt-in":1,"guid":"g"})", false, "old", "old"},
      {"array", "[]", false, "old", "old"},
      {"trailing text", R"({"guid":"g"} x)", false, "old", "old"},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::WriteTestFile(t_.paths.telemetry_conf, c.text);
    TelemetryConf conf{"old", "old"};
    base::Status s = readTelemetryConf(t_.ctx, &conf);
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    EXPECT_EQ(conf.OptIn, c.opt_in);
    EXPECT_EQ(conf.GUID, c.guid);
  }
}

TEST_F(ConfigFileTest, FailedReadsLogTheirLines) {
  OpenLog();
  TelemetryConf conf;
  EXPECT_FALSE(readTelemetryConf(t_.ctx, &conf).ok());  // missing
  env::WriteTestFile(t_.paths.telemetry_conf, "");
  EXPECT_FALSE(readTelemetryConf(t_.ctx, &conf).ok());
  env::WriteTestFile(t_.paths.telemetry_conf, R"({"opt-in":5,"guid":"abc"})");
  base::Status s = readTelemetryConf(t_.ctx, &conf);
  EXPECT_EQ(
      s.message(),
      "json: cannot unmarshal number into Go struct field TelemetryConf.opt-in of type string");
  EXPECT_EQ(Log(), "2024/03/01 12:00:00 Error in reading the telemetry conf file, err : open " +
                       t_.paths.telemetry_conf +
                       ": no such file or directory\n"
                       "2024/03/01 12:00:00 Error in Unmarshalling the data : {OptIn: GUID:}\n"
                       "2024/03/01 12:00:00 Error in Unmarshalling the data : {OptIn: GUID:abc}\n");
}

TEST_F(ConfigFileTest, WrittenFormAndModes) {
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(UpdateOptinConfigInfo(t_.ctx, "g-1", "a<b").ok());
  ::umask(old_mask);
  EXPECT_EQ(Conf(), "{\n \"opt-in\": \"a\\u003cb\",\n \"guid\": \"g-1\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(t_.paths.telemetry_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ::chmod(t_.paths.telemetry_conf.c_str(), 0600);
  ASSERT_TRUE(UpdateOptinConfigInfo(t_.ctx, "g-1", "no").ok());
  ASSERT_EQ(::stat(t_.paths.telemetry_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TelemetryConf back;
  env::WriteTestFile(t_.paths.telemetry_conf, EncodeTelemetryConf({"a<b", "g"}));
  ASSERT_TRUE(readTelemetryConf(t_.ctx, &back).ok());
  EXPECT_EQ(back.OptIn, "a<b");
}

TEST_F(ConfigFileTest, FailedWriteKeepsOldContentAndLogs) {
  OpenLog();
  env::WriteTestFile(t_.paths.telemetry_conf, "{\"guid\":\"keep\"}");
  t_.env.FailReplaceFile("write conf: no space left on device");
  TelemetryConf conf{"yes", ""};
  EXPECT_FALSE(GenerateAndStoreServerGUID(t_.ctx, &conf).ok());
  EXPECT_EQ(conf.GUID.size(), 36u);  // the record holds the new GUID all the same
  EXPECT_FALSE(UpdateOptinConfigInfo(t_.ctx, "g", "no").ok());
  EXPECT_EQ(Conf(), "{\"guid\":\"keep\"}");
  EXPECT_EQ(Log(),
            "2024/03/01 12:00:00 Writing the telemetry conf file failed, err : write conf: no "
            "space left on device\n"
            "2024/03/01 12:00:00 Error in writing the conf file\n"
            "2024/03/01 12:00:00 Writing the telemetry conf file failed, err : write conf: no "
            "space left on device\n"
            "2024/03/01 12:00:00 Error in writing the conf file\n");
}

TEST_F(ConfigFileTest, NoRandomnessStoresNoGuid) {
  OpenLog();
  t_.env.FailRandom("read /dev/urandom: no entropy");
  TelemetryConf conf{"yes", ""};
  EXPECT_FALSE(GenerateAndStoreServerGUID(t_.ctx, &conf).ok());
  EXPECT_EQ(conf.GUID, "");
  EXPECT_EQ(Conf(), "");
  EXPECT_EQ(Log(),
            "2024/03/01 12:00:00 Making a new GUID failed, err : read /dev/urandom: no "
            "entropy\n");
}

TEST_F(ConfigFileTest, NewGuidIsVersionFourWithVariantBits) {
  unsigned char all_ones[16];
  std::fill(std::begin(all_ones), std::end(all_ones), 0xff);
  EXPECT_EQ(FormatUuidV4(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  unsigned char zeros[16] = {};
  EXPECT_EQ(FormatUuidV4(zeros), "00000000-0000-4000-8000-000000000000");

  TelemetryConf conf{"no", ""};
  ASSERT_TRUE(GenerateAndStoreServerGUID(t_.ctx, &conf).ok());
  const std::string& g = conf.GUID;
  ASSERT_EQ(g.size(), 36u);
  EXPECT_EQ(g[8], '-');
  EXPECT_EQ(g[13], '-');
  EXPECT_EQ(g[18], '-');
  EXPECT_EQ(g[23], '-');
  EXPECT_EQ(g[14], '4');
  EXPECT_NE(std::string("89ab").find(g[19]), std::string::npos);
  EXPECT_EQ(g.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(Conf(), "{\n \"opt-in\": \"no\",\n \"guid\": \"" + g + "\"\n}");
}

TEST_F(ConfigFileTest, ConcurrentWritersLeaveOneWholeContent) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(
            UpdateOptinConfigInfo(t_.ctx, std::string(200, 'a' + t), std::string(t + 1, 'x')).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  std::string final_content = Conf();
  bool whole = false;
  for (int t = 0; t < 4; ++t) {
    whole |=
        final_content == EncodeTelemetryConf({std::string(t + 1, 'x'), std::string(200, 'a' + t)});
  }
  EXPECT_TRUE(whole) << final_content;
}

// The process may end (SIGTERM) while an RPC call rewrites the file. Once
// StopConfWritesForExit has returned no write is half done, so ending the
// process leaves the file whole and no temporary file beside it.
TEST_F(ConfigFileTest, EndingAfterStopLeavesNoHalfWrite) {
  const std::string dir = std::filesystem::path(t_.paths.telemetry_conf).parent_path().string();
  const std::string whole = EncodeTelemetryConf({"yes", "guid-1"});
  ASSERT_TRUE(UpdateOptinConfigInfo(t_.ctx, "guid-1", "yes").ok());
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::thread([this] {
        for (;;) (void)UpdateOptinConfigInfo(t_.ctx, "guid-1", "yes");
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      StopConfWritesForExit();
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    ASSERT_EQ(names, std::vector<std::string>{"telemetry.json"}) << "round " << round;
    ASSERT_EQ(Conf(), whole) << "round " << round;
  }
}

}  // namespace
}  // namespace agent
