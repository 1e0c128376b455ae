// telemetry-agent-ctl against the agent's own RPC endpoint and method
// bodies, in process, on a loopback port, with the agent's files in a
// temporary directory.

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
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"
#include "tests/util/test_context.h"
#include "tools/ctl.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr char kTelemetryServer[] = "10.0.0.1:19000";

class AgentEndpointTest : public ::testing::Test {
 protected:
  AgentEndpointTest() {
    t_.MakeDirs();
    state_.set_server_guid(kGuid);
    state_.set_telemetry_server_addr(kTelemetryServer);
    state_.set_agent_port("8000");
    methods_ = std::make_unique<agent::AgentMethods>(
        t_.ctx, state_, [this](const std::string& address, const std::string& port) {
          std::lock_guard l(mu_);
          registrations_.push_back(address + " " + port);
        });
    options_.address = "127.0.0.1";
    options_.port = 0;
    options_.control = &control_;
    server_ = std::thread([this] { agent::ServeRpcEndpoint(t_.ctx, *methods_, options_); });
    port_ = control_.WaitUntilListening();
  }

  ~AgentEndpointTest() override {
    control_.Stop();
    server_.join();
  }

  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  Outcome RunCtl(std::vector<std::string> args) {
    // Every call here is answered at once; the time limit makes an
    // endpoint that stops answering fail the test instead of hanging it.
    args.insert(args.begin(), {"-a", "127.0.0.1:" + std::to_string(port_), "-t", "10"});
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = ctl::Run(args, t_.env, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // The data files are deleted once the reply is out, which may be just
  // after the client has read it.
  bool DataDirEmptiesSoon() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::is_empty(t_.paths.data_dir)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> registrations() {
    std::lock_guard l(mu_);
    return registrations_;
  }

  telemetry::testing::TestContext t_;
  agent::AgentState state_;
  std::unique_ptr<agent::AgentMethods> methods_;
  agent::RpcServerOptions options_;
  agent::RpcServerControl control_;
  std::thread server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> registrations_;
};

TEST_F(AgentEndpointTest, CollectPrintsTheDocumentAndTheAgentDeletesTheFiles) {
  ASSERT_NE(port_, 0);
  env::WriteTestFile(t_.paths.data_dir + "disk.json", R"({"UMXService":"disk","timestamp":1})");
  env::WriteTestFile(t_.paths.data_dir + "bad.json", "not json");

  Outcome o = RunCtl({"collect"});

  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_THAT(o.out, HasSubstr(std::string("\"ServerGUID\": \"") + kGuid + "\""));
  EXPECT_THAT(o.out, HasSubstr("\"UMXService\": \"disk\""));
  EXPECT_THAT(o.out, ::testing::EndsWith("}\n"));
  EXPECT_TRUE(DataDirEmptiesSoon());
}

TEST_F(AgentEndpointTest, CollectWithoutFilesOrWithoutTheDirectory) {
  ASSERT_NE(port_, 0);
  Outcome empty = RunCtl({"collect", "-o", t_.root + "/doc.json"});
  EXPECT_EQ(empty.status, kExitSuccess);
  EXPECT_THAT(empty.out, IsEmpty());
  EXPECT_EQ(empty.err, "telemetry-agent-ctl: no telemetry files to collect\n");
  EXPECT_FALSE(std::filesystem::exists(t_.root + "/doc.json"));

  std::filesystem::remove(t_.paths.data_dir);
  Outcome missing = RunCtl({"collect"});
  EXPECT_EQ(missing.status, kExitAgentFailure);
  EXPECT_EQ(missing.err, "telemetry-agent-ctl: collect failed: open " + t_.paths.data_dir +
                             ": no such file or directory\n");
}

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
  EXPECT_EQ(env::ReadTestFile(t_.paths.telemetry_conf),
            std::string("{\n \"opt-in\": \"yes\",\n \"guid\": \"") + kGuid + "\"\n}");
}

TEST_F(AgentEndpointTest, PortAnnouncementRegistersAgain) {
  ASSERT_NE(port_, 0);
  Outcome o = RunCtl({"port", "8001"});
  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_EQ(o.out, "agent port 8001 announced\n");
  EXPECT_THAT(registrations(), ElementsAre(std::string(kTelemetryServer) + " 8001"));
  EXPECT_EQ(state_.agent_port(), "8001");
}

}  // namespace
}  // namespace ctl
