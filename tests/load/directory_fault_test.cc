// The directory server dies while start-up's discovery talks to it: the
// attempt fails cleanly (every connection closed, the failure logged), and
// the retry after the wait finds the telemetry server once the directory
// is back. A real slapd on loopback in a network namespace of this test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "platform/x509/test_certs.h"
#include "telemetry/agent/main/startup.h"
#include "telemetry/dolv/dolv/discovery.h"
#include "telemetry/dolv/dolv/test_slapd.h"
#include "tests/load/load_util.h"
#include "tests/util/test_context.h"

namespace load {
namespace {

using namespace std::chrono_literals;
using dolv::testing::Slapd;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using x509::testing::ReadTestCert;
using x509::testing::TestCertPath;

constexpr int kLdapsPort = 636;

// The pids of this process's child processes named `comm`.
std::vector<pid_t> Children(const std::string& comm) {
  std::vector<pid_t> out;
  std::ifstream children(base::StrCat("/proc/self/task/", ::getpid(), "/children"));
  for (pid_t pid; children >> pid;) {
    std::ifstream name(base::StrCat("/proc/", pid, "/comm"));
    std::string n;
    std::getline(name, n);
    if (n == comm) out.push_back(pid);
  }
  return out;
}

// Whether a TCP connection to `port` is established in this network
// namespace (as the kernel completes it even for a stopped server).
bool ConnectedTo(int port) {
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    size_t colon = remote.find(':');
    if (state == "01" && colon != std::string::npos &&
        std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

class DirectoryFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Status s = dolv::testing::EnterPrivateNetwork();
    if (!s.ok()) network_error_ = new std::string(s.message());
  }

  void SetUp() override {
    if (network_error_ != nullptr) GTEST_FAIL() << "no private network: " << *network_error_;
    t_.MakeDirs();
    env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
    env::WriteTestFile(t_.paths.server_cert, ReadTestCert("server_name.pem"));
    env::WriteTestFile(t_.paths.mhx_conf,
                       "mhx.server-name=localhost\nmhx.server-context=OU=servers.O=acme\n"
                       "base.tree-name=ACME-TREE\n");
    env::WriteTestFile(t_.paths.telemetry_conf,
                       R"({"opt-in":"no","guid":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"})");
    for (int attempt = 0; attempt < 2; ++attempt) {
      t_.env.ScriptProgram("username",
                           env::ProgramResult{0, std::string(dolv::testing::kAdminDn) + "\n"});
      t_.env.ScriptProgram(
          "password", env::ProgramResult{0, std::string(dolv::testing::kAdminPassword) + "\n"});
    }
  }

  base::Result<std::unique_ptr<Slapd>> StartSlapd(const std::string& name) {
    dolv::testing::SlapdOptions o;
    o.cert_file = TestCertPath("server_name.pem");
    o.key_file = TestCertPath("server_name.key");
    return Slapd::Start(servers_.path() + "/" + name, o);
  }

  std::vector<std::string> LogMessages() { return t_.LogMessages(); }

  static std::string* network_error_;
  telemetry::testing::TestContext t_;
  env::TempDir servers_;
  agent::AgentState state_;
};

std::string* DirectoryFaultTest::network_error_ = nullptr;

TEST_F(DirectoryFaultTest, KilledDuringAnAttemptThenTheRetryRuns) {
  auto first = StartSlapd("first");
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  std::vector<pid_t> pids = Children("slapd");
  ASSERT_EQ(pids.size(), 1u);
  // Stopped, the server still lets the kernel complete the connection but
  // never answers the TLS handshake: the attempt hangs in its midst.
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);

  std::unique_ptr<Slapd> second;
  t_.env.OnSleep([&](std::chrono::nanoseconds) {
    // The directory is back for the retry.
    auto s = StartSlapd("second");
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    if (s.ok()) second = std::move(s).value();
  });
  int rpc_starts = 0;
  agent::StartupSteps steps;
  steps.init_client = [] { return base::Status::Ok(); };
  steps.check_client = [] { return std::vector<std::string>(); };
  steps.discover_telemetry = [this] { return dolv::DiscoverTelemetry(t_.ctx); };
  steps.start_rpc_server = [&] { ++rpc_starts; };
  steps.register_with_telemetry_server = [](const std::string&, const std::string&,
                                            const agent::OnRegistrationRetry&) {
    return agent::RegistrationResult{base::Status::Ok(), "no", 1, 200};
  };
  const int fds_before = ReadProcessFigures().fds;
  int status = -1;
  std::filesystem::create_directories(t_.paths.run_dir);
  agent::StatusReport report(t_.ctx, t_.env.Now());
  std::thread agent([&] { status = agent::RunAgent(t_.ctx, state_, steps, report); });

  bool connected = false;
  for (int i = 0; i < 1000 && !(connected = ConnectedTo(kLdapsPort)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(connected) << "discovery never reached the directory";
  ::kill(pids[0], SIGKILL);
  first->reset();  // reaps it

  bool started = false;
  for (int i = 0; i < 3000 && !(started = t_.env.waited_for_signal()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(started) << ::testing::PrintToString(LogMessages());
  t_.env.RaiseSignal();
  agent.join();

  EXPECT_EQ(status, agent::kExitShutdown);
  EXPECT_EQ(state_.telemetry_server_addr(), "10.9.8.7:19000");
  EXPECT_EQ(rpc_starts, 1);
  EXPECT_EQ(t_.env.sleeps(), std::vector<std::chrono::nanoseconds>{120s});
  EXPECT_THAT(t_.env.program_calls(), ElementsAre("username", "password", "username", "password"));
  std::vector<std::string> log = LogMessages();
  ASSERT_GE(log.size(), 5u);
  // The failed attempt: both ports, then the retry's wait.
  EXPECT_THAT(log[0], HasSubstr("Failed to stablish connection over port: 636, err: tls: "
                                "handshake with localhost failed: "));
  EXPECT_EQ(log[1], "Failed to connect, err: dial tcp 127.0.0.1:389: connect: connection refused");
  EXPECT_THAT(log[2], HasSubstr("Error getting ldap connection "));
  EXPECT_THAT(log[3], HasSubstr("Telemetry server discovery attempt 1 of 2 failed: "));
  EXPECT_EQ(log[4], "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.");
  EXPECT_THAT(log, Contains("ldap admin bind succeeded"));
  EXPECT_THAT(log, Contains("Telemetry server 10.9.8.7:19000"));
  EXPECT_THAT(log, Contains("Agent started Successfully"));
  EXPECT_EQ(log.back(), "Shutting down Telemetry agent");

  // Nothing of either attempt stays open: only the log file, which the
  // agent keeps as its destination.
  t_.log.UseStandardError();
  EXPECT_EQ(ReadProcessFigures().fds, fds_before);
}

}  // namespace
}  // namespace load
