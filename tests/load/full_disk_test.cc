// A full disk under the telemetry configuration file: every writer of the
// file (the opt-in method, start-up's opt-in update and GUID store) fails
// with its error lines, the old file stays intact and no half-written file
// is left behind; with room again, the next write succeeds. The disk is a
// small tmpfs mounted in a mount namespace of this test process (root only).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/main/startup.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr char kOldConf[] =
    "{\n \"opt-in\": \"no\",\n \"guid\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\n}";

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

class FullDiskTest : public ::testing::Test {
 protected:
  // A mount namespace of our own, entered while the process has one thread.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for a mount namespace";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip_ = base::StrCat("no private mount namespace: ", base::ErrnoText(errno));
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(ep_.port(), 0);
    conf_dir_ = std::filesystem::path(ep_.paths().telemetry_conf).parent_path().string();
    ASSERT_EQ(
        ::mount("tmpfs", conf_dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
        << base::ErrnoText(errno);
    mounted_ = true;
    env::WriteTestFile(ep_.paths().telemetry_conf, kOldConf);
    FillDisk();
  }

  void TearDown() override {
    if (mounted_) ::umount2(conf_dir_.c_str(), MNT_DETACH);
  }

  // Writes a filler file until the disk has no byte left.
  void FillDisk() {
    base::UniqueFd fd(
        ::open((conf_dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    std::string block(4096, 'x');
    for (;;) {
      ssize_t n = ::write(fd.get(), block.data(), block.size());
      if (n > 0) continue;
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
  }

  std::string ConfText() { return env::ReadTestFile(ep_.paths().telemetry_conf); }

  static std::string skip_;
  AgentEndpoint ep_;
  std::string conf_dir_;
  bool mounted_ = false;
};

std::string FullDiskTest::skip_;

TEST_F(FullDiskTest, EveryWriterFailsAndTheOldFileStays) {
  const std::string conf = ep_.paths().telemetry_conf;
  const std::string no_space = base::StrCat("write ", conf, ": no space left on device");

  // The opt-in method: a handled failure in its reply.
  auto client = netrpc::TestClient::Connect(ep_.port());
  ASSERT_TRUE(client.ok());
  auto r = Call(**client, "Handler.TelemetryOptInHandler", 1, OptInArg("yes"));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_TRUE(r->reply.Err);
  EXPECT_EQ(r->reply.HttpErrorCode.String(), "ErrTelConfigWriteFailed");
  EXPECT_EQ(r->reply.HttpErrorMessage, "Error while writing the conf file");
  EXPECT_EQ(r->reply.HttpRespCode, 500);
  EXPECT_THAT(ep_.LogMessages(),
              Contains(base::StrCat("Error while writing the conf file, err : ", no_space)));
  EXPECT_EQ(ConfText(), kOldConf);

  // Start-up's rewrite with the registration's opt-in.
  base::Status s =
      agent::UpdateOptinConfigInfo(ep_.ctx(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "yes");
  EXPECT_EQ(s.message(), no_space);
  EXPECT_THAT(ep_.LogMessages(),
              testing::IsSupersetOf({"Writing the telemetry conf file failed, err : " + no_space,
                                     std::string("Error in writing the conf file")}));
  EXPECT_EQ(ep_.LogMessages().back(), "Error in writing the conf file");
  EXPECT_EQ(ConfText(), kOldConf);

  // Start-up storing a new GUID: the agent ends with status 1.
  const std::string no_guid = "{\"opt-in\": \"no\"}";
  ASSERT_TRUE(std::filesystem::remove(conf_dir_ + "/filler"));
  env::WriteTestFile(conf, no_guid);
  FillDisk();
  agent::StartupSteps steps;
  steps.init_client = [] { return base::Status::Ok(); };
  steps.check_client = [] { return std::vector<std::string>(); };
  steps.discover_telemetry = []() -> base::Result<std::string> { return std::string("unused"); };
  steps.start_rpc_server = [] {};
  steps.register_with_telemetry_server = [](const std::string&, const std::string&,
                                            const agent::OnRegistrationRetry&) {
    return agent::RegistrationResult{base::Status::Ok(), "no", 1, 200};
  };
  agent::AgentState state;
  std::filesystem::create_directories(ep_.paths().run_dir);
  agent::StatusReport report(ep_.ctx(), std::chrono::system_clock::now());
  EXPECT_EQ(agent::RunAgent(ep_.ctx(), state, steps, report), agent::kExitLocalConfig);
  std::vector<std::string> log = ep_.LogMessages();
  ASSERT_GE(log.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(log.end() - 3, log.end()),
      ElementsAre("Writing the telemetry conf file failed, err : " + no_space,
                  "Error in writing the conf file", "Error in setting the GUID, exiting..."));
  EXPECT_EQ(ConfText(), no_guid);

  // No half-written file was left behind by any of them.
  EXPECT_THAT(Names(conf_dir_), UnorderedElementsAre("telemetry.json", "filler"));

  // With room again, the opt-in method writes the file whole.
  ASSERT_TRUE(std::filesystem::remove(conf_dir_ + "/filler"));
  env::WriteTestFile(conf, kOldConf);
  r = Call(**client, "Handler.TelemetryOptInHandler", 2, OptInArg("yes"));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->reply.HttpRespCode, 200);
  EXPECT_EQ(ConfText(),
            "{\n \"opt-in\": \"yes\",\n \"guid\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\n}");
}

}  // namespace
}  // namespace load
