// telemetry-agent-ctl against the agent's own RPC endpoint and method
// bodies, in process, on a loopback port, with the agent's files in a
// temporary directory.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "telemetry/agent/main/startup.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"
#include "tests/util/test_context.h"
#include "tools/ctl.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Set in the agent's state and written into the conf files of the tests, so the GUID expected in
// the output has one source.
constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr char kTelemetryServer[] = "10.0.0.1:19000";

// Runs the agent's endpoint on a thread of its own while the test body acts as the client. The
// tests go through RunCtl and then look at the files, at state_ or at registrations(). The
// registration is scripted: it notes its address and port and answers registration_, so a test
// picks the outcome by setting that member before the call.
class AgentEndpointTest : public ::testing::Test {
 protected:
  AgentEndpointTest() {
    t_.MakeDirs();
    state_.set_server_guid(kGuid);
    state_.set_telemetry_server_addr(kTelemetryServer);
    state_.set_agent_port("8000");
    // MakeDirs stops at the parent of the runtime directory, so the directory itself is made here.
    std::filesystem::create_directories(t_.paths.run_dir);
    // Port updates register as the agent's do, reported to its status file;
    // the registration itself answers as scripted.
    methods_ = std::make_unique<agent::AgentMethods>(
        t_.ctx, state_, [this](const std::string& address, const std::string& port) {
          (void)agent::RegisterAndReport(
              report_,
              [this](const std::string& a, const std::string& p,
                     const agent::OnRegistrationRetry&) {
                // The endpoint is served off the test's thread, so the list is locked here as it
                // is in registrations().
                std::lock_guard l(mu_);
                registrations_.push_back(a + " " + p);
                return registration_;
              },
              address, port);
        });
    agent::RpcServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Listen returns the port picked, and the tests take 0 as a failure to listen.
    options.port = 0;
    report_.PhaseBegins(agent::Phase::kServing);
    endpoint_ = std::make_unique<agent::RpcEndpoint>(t_.ctx, *methods_, options);
    port_ = endpoint_->Listen();
    // Without a port no thread starts, and server_ stays not joinable. A constructor cannot end a
    // test with ASSERT, so each test asserts port_ first.
    if (port_ != 0) server_ = std::thread([this] { endpoint_->Serve(); });
  }

  // Stop has to come before the join: the thread ends when Serve returns, and join waits for that.
  // The thread uses endpoint_, so it must be gone before the members are destroyed, and destroying
  // a thread that is still joinable would end the whole process.
  ~AgentEndpointTest() override {
    endpoint_->Stop();
    if (server_.joinable()) server_.join();
  }

  // What one run of the tool left behind. The status is -1 until Run has returned, and out holds
  // both the text of the stream and that of the descriptor.
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  Outcome RunCtl(std::vector<std::string> args) {
    // Every call here is answered at once; the time limit makes an
    // endpoint that stops answering fail the test instead of hanging it.
    args.insert(args.begin(), {"-a", "127.0.0.1:" + std::to_string(port_), "-t", "10"});
    const std::string out_path = t_.root + "/ctl.stdout";
    // The tool is given a descriptor for standard output besides the two streams, so a file stands
    // in for it. O_TRUNC drops the output of an earlier call in the same test, so that each
    // Outcome holds its own run alone.
    base::UniqueFd out_file(
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    RunContext setup;
    setup.env = &t_.env;
    setup.paths = t_.paths;
    setup.local_address = "127.0.0.1:" + std::to_string(port_);
    setup.stdout_fd = out_file.get();
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = ctl::Run(args, setup, out, err);
    // The stream's text comes first and the descriptor's after it, whatever order they were
    // written in. A run that uses both would not show their true order here.
    o.out = out.str() + env::ReadTestFile(out_path);
    o.err = err.str();
    return o;
  }

  // The data files are deleted once the reply is out, which may be just
  // after the client has read it.
  bool DataDirEmptiesSoon() {
    // Up to 500 looks with 10 ms between them, so about 5 seconds before it gives up. It returns
    // at the first look that finds the folder empty, so a passing test seldom waits long.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::is_empty(t_.paths.data_dir)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Returns a copy made under the lock, so the caller can go through it while the endpoint is
  // still being served.
  std::vector<std::string> registrations() {
    std::lock_guard l(mu_);
    return registrations_;
  }

  // Declared first, so it is built before the members that take its context or its clock, and
  // destroyed after them.
  telemetry::testing::TestContext t_;
  agent::AgentState state_;
  std::unique_ptr<agent::AgentMethods> methods_;
  std::unique_ptr<agent::RpcEndpoint> endpoint_;
  std::thread server_;
  uint16_t port_ = 0;
  agent::StatusReport report_{t_.ctx, t_.env.Now()};
  std::mutex mu_;
  std::vector<std::string> registrations_;
  // What the scripted registration answers unless a test changes it: success, opt-in "yes", 1
  // attempt, last status 200. The port test sees it as "(1 attempt, answered 200)".
  agent::RegistrationResult registration_{base::Status::Ok(), "yes", 1, 200};
};

TEST_F(AgentEndpointTest, CollectPrintsTheDocumentAndTheAgentDeletesTheFiles) {
  ASSERT_NE(port_, 0);
  env::WriteTestFile(t_.paths.data_dir + "disk.json", R"({"UMXService":"disk","timestamp":1})");
  // Not JSON, yet collect is expected to succeed with nothing on the error stream.
  // DataDirEmptiesSoon can return true only if this file is deleted too.
  env::WriteTestFile(t_.paths.data_dir + "bad.json", "not json");

  Outcome o = RunCtl({"collect"});

  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_THAT(o.out, HasSubstr(std::string("\"ServerGUID\": \"") + kGuid + "\""));
  EXPECT_THAT(o.out, HasSubstr("\"UMXService\": \"disk\""));
  EXPECT_THAT(o.out, ::testing::EndsWith("}\n"));
  EXPECT_TRUE(DataDirEmptiesSoon());
}

// An empty folder and a missing one are told apart: the first is a success with a note on the
// error stream, the second a failure of the agent that carries its reason.
TEST_F(AgentEndpointTest, CollectWithoutFilesOrWithoutTheDirectory) {
  ASSERT_NE(port_, 0);
  Outcome empty = RunCtl({"collect", "-o", t_.root + "/doc.json"});
  EXPECT_EQ(empty.status, kExitSuccess);
  EXPECT_THAT(empty.out, IsEmpty());
  EXPECT_EQ(empty.err, "telemetry-agent-ctl: no telemetry files to collect\n");
  // With nothing to collect, the file named by -o is not even created.
  EXPECT_FALSE(std::filesystem::exists(t_.root + "/doc.json"));

  // This remove takes only an empty directory and throws on a full one, so it also relies on the
  // first call having left nothing in the folder.
  std::filesystem::remove(t_.paths.data_dir);
  Outcome missing = RunCtl({"collect"});
  EXPECT_EQ(missing.status, kExitAgentFailure);
  EXPECT_EQ(missing.err, "telemetry-agent-ctl: collect failed: open " + t_.paths.data_dir +
                             ": no such file or directory\n");
}

// First without a conf file, where the agent's error has to reach the user, then with one, where
// the new value has to reach the file.
TEST_F(AgentEndpointTest, OptInIsStoredOrItsFailureReported) {
  ASSERT_NE(port_, 0);
  Outcome missing = RunCtl({"opt-in", "yes"});
  EXPECT_EQ(missing.status, kExitAgentFailure);
  EXPECT_EQ(missing.err,
            "telemetry-agent-ctl: opt-in failed: ErrOpeningTelConf: Error while reading the "
            "telemetry conf file\n");

  env::WriteTestFile(t_.paths.telemetry_conf,
                     std::string(R"({"opt-in":"no","guid":")") + kGuid + "\"}");
  Outcome ok = RunCtl({"opt-in", "yes"});
  EXPECT_EQ(ok.status, kExitSuccess) << ok.err;
  EXPECT_EQ(ok.out, "opt-in set to \"yes\"\n");
  // The file is compared whole: "no" has become "yes", while the guid and the order of the members
  // are kept. The agent writes it with an indent of one space and no newline at the end.
  EXPECT_EQ(env::ReadTestFile(t_.paths.telemetry_conf),
            std::string("{\n \"opt-in\": \"yes\",\n \"guid\": \"") + kGuid + "\"\n}");
}

// The tool tells how the registration its announcement started ended:
// registered, refused (the reason, and a failing exit status), or none
// needed.
TEST_F(AgentEndpointTest, PortAnnouncementTellsHowItsRegistrationEnded) {
  ASSERT_NE(port_, 0);
  Outcome o = RunCtl({"port", "8001"});
  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_EQ(o.out,
            "agent port 8001 announced and registered with the telemetry server (1 attempt, "
            "answered 200)\n");
  EXPECT_THAT(registrations(), ElementsAre(std::string(kTelemetryServer) + " 8001"));
  EXPECT_EQ(state_.agent_port(), "8001");

  // The same port a second time: the call succeeds but starts no registration, which the count at
  // the end of the test confirms.
  o = RunCtl({"port", "8001"});
  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_EQ(o.out, "agent port 8001 is the agent's port already: no registration was needed\n");

  // From here on the scripted registration is refused: an error status, no opt-in, 1 attempt, last
  // answer 404. The tool has to show the reason, the attempt and the code.
  registration_ = {
      base::Status::Error("telemetry server answered the registration with status 404"), "", 1,
      404};
  o = RunCtl({"port", "8002"});
  EXPECT_EQ(o.status, kExitAgentFailure);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "telemetry-agent-ctl: port 8002: the agent's registration failed (1 attempt, answered "
            "404): telemetry server answered the registration with status 404 (the agent keeps "
            "8002 as its port)\n");
  // One for 8001 and one for 8002; the repeated 8001 added none.
  EXPECT_EQ(registrations().size(), 2u);
}

// status asks the diagnostic page, not a method: the counts it shows do
// not count itself, and the agent's files are only read.
TEST_F(AgentEndpointTest, StatusShowsTheAgentWithoutCallingIt) {
  ASSERT_NE(port_, 0);
  env::WriteTestFile(t_.paths.telemetry_conf,
                     std::string(R"({"opt-in":"yes","guid":")") + kGuid + "\"}");
  // 5 bytes here and 3 in the next file make the "2 files, 8 bytes" expected of the spool. The
  // file in the subdirectory and the symbolic link below must not change either number.
  env::WriteTestFile(t_.paths.data_dir + "a.json", "12345");
  env::WriteTestFile(t_.paths.data_dir + "b.json", "123");
  env::WriteTestFile(t_.paths.data_dir + "sub/c.json", "ignored: not top level");
  std::filesystem::create_symlink(t_.paths.data_dir + "a.json", t_.paths.data_dir + "link.json");
  // A document saved whole, and one still being written; no fallback folder.
  env::WriteTestFile(t_.paths.rescue_dir + "telemetry-document-20261215-100400-abcdef.json",
                     "{\"a\":1}");
  // Must not be counted: the output expects 1 file and 7 bytes, which is the whole document
  // {"a":1} alone.
  env::WriteTestFile(t_.paths.rescue_dir + "telemetry-document-20261215-100401-ghijkl.json.partial",
                     "{");
  env::WriteTestFile(
      t_.paths.status_file,
      R"({"version":"1.0.0","pid":4242,"started":"2026-12-15T10:00:00Z","phase":"serving",)"
      R"("discovery":{"time":"2026-12-15T10:00:01Z","ok":true,"result":"10.0.0.1:19000"},)"
      R"("registration":{"number":1,"time":"2026-12-15T10:00:02Z","running":false,"ok":true,)"
      R"("port":"8000","attempts":2,"lastStatus":200,"result":"yes"},"agentPort":"8000",)"
      R"("exit":null})");
  // The agent holds the lock on its pid file for its whole life.
  env::WriteTestFile(t_.paths.pid_file, "4242\n");
  // A flock belongs to the open file, not to the process, so it also stands against another open
  // of the pid file made in this same process.
  base::UniqueFd lock(::open(t_.paths.pid_file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  // Gives the call counts something to show: this is the 1 of TelemetryOptInHandler in the output
  // below. It also rewrites the conf file, so the copy for the later comparison is taken after it.
  ASSERT_EQ(RunCtl({"opt-in", "yes"}).status, kExitSuccess);
  const std::string conf = env::ReadTestFile(t_.paths.telemetry_conf);
  // The agent's last writes: 2026-12-15T10:05:00Z.
  const struct timespec last_written[2] = {{1797329100, 0}, {1797329100, 0}};
  for (const std::string& path : {t_.paths.status_file, t_.paths.log_file}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), last_written, 0), 0) << path;
  }

  Outcome o = RunCtl({"status"});
  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_THAT(o.err, IsEmpty());
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(o.out,
            "agent: reachable at " + address +
                "\n"
                "process: running, pid 4242\n"
                "phase: serving\n"
                "guid: " +
                kGuid +
                "\n"
                "opt-in: \"yes\"\n"
                "agent port: 8000\n"
                "spool: 2 files, 8 bytes waiting in " +
                t_.paths.data_dir +
                "\n"
                "rescue files: 1 file, 7 bytes in " +
                t_.paths.rescue_dir + "; unknown (open " + t_.paths.rescue_fallback_dir +
                ": no such file or directory) (telemetry-document-*.json: documents collected by "
                "this tool that could not be stored where asked; store each where it belongs, "
                "then delete it)\n"
                "calls: GetTelemetryHandler 0, TelemetryOptInHandler 1, UpdateAgentConfig 0\n"
                "last discovery: 2026-12-15T10:00:01Z ok: 10.0.0.1:19000\n"
                "last registration: 2026-12-15T10:00:02Z ok, port 8000: yes (2 attempts, the last "
                "answered 200)\n"
                "agent version: 1.0.0, started 2026-12-15T10:00:00Z\n"
                "tool version: 1.0.0\n");

  // The same state as JSON. The missing fallback folder, "unknown" in the text, has 0 files and 0
  // bytes here, so its error member is what tells it from an empty folder.
  Outcome json = RunCtl({"status", "--json"});
  EXPECT_EQ(json.status, kExitSuccess) << json.err;
  EXPECT_EQ(
      json.out,
      R"({"tool":"1.0.0","address":")" + address +
          R"(","reachable":true,"error":"","process":"running","pid":4242,)"
          R"("phase":"serving","phaseSource":"status file","log":"","guid":")" +
          kGuid +
          R"(","optIn":"yes","confError":"","agentPort":"8000",)"
          R"("spool":{"files":2,"bytes":8,"error":""},)"
          R"("calls":{"GetTelemetryHandler":0,"TelemetryOptInHandler":1,"UpdateAgentConfig":0},)"
          R"("discovery":{"time":"2026-12-15T10:00:01Z","ok":true,"result":"10.0.0.1:19000"},)"
          R"("registration":{"time":"2026-12-15T10:00:02Z","ok":true,"port":"8000","number":1,)"
          R"("running":false,"attempts":2,"lastStatus":200,"result":"yes"},)"
          R"("version":"1.0.0","started":"2026-12-15T10:00:00Z","exit":null,)"
          R"("lastWritten":"2026-12-15T10:05:00Z","rescue":[{"dir":")" +
          t_.paths.rescue_dir + R"(","files":1,"bytes":7,"error":""},{"dir":")" +
          t_.paths.rescue_fallback_dir + R"(","files":0,"bytes":0,"error":"open )" +
          t_.paths.rescue_fallback_dir +
          R"(: no such file or directory"}]})"
          "\n");
  // Read only.
  EXPECT_EQ(env::ReadTestFile(t_.paths.telemetry_conf), conf);
  // An iterator equal to the end iterator would mean an empty folder, so false says that status,
  // unlike collect, left files waiting there.
  EXPECT_EQ(std::filesystem::directory_iterator(t_.paths.data_dir) ==
                std::filesystem::directory_iterator(),
            false);
  EXPECT_EQ(env::ReadTestFile(t_.paths.pid_file), "4242\n");
}

}  // namespace
}  // namespace ctl
