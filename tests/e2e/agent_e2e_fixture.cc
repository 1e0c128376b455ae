/*
 * Runs a test body in two processes. The outer one checks the prerequisites, then reruns its own
 * binary for that one test inside a sandbox and judges the result. The inner one, recognised by a
 * sandbox root in its environment, builds the world, starts the agent and stops it. A test
 * therefore calls RanInSandbox first and returns on true, then StartWorld before anything that
 * uses the world.
 */
#include "tests/e2e/agent_e2e_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/env/test_env.h"
#include "tests/e2e/e2e_util.h"

namespace e2e {

using namespace std::chrono_literals;

void AgentE2eTest::SetUp() {
  // The outer process has already passed the checks below before it starts the inner one.
  if (!SandboxRootFromEnvironment().empty()) return;
  if (!CanUseNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  // The build makes all of them (the Go peer when a Go toolchain is
  // installed): one missing is a broken build, not a reason to skip.
  ASSERT_NE(GoPeerBinary(), "")
      << "no Go toolchain when the build was configured, so the Go peer (tests/goclient) was "
         "not built: install golang-go and configure again";
  for (const std::string& binary : {BuiltBinary("telemetry/agent/main/telemetry-agent"),
                                    BuiltBinary("tools/telemetry-agent-ctl"), GoPeerBinary()}) {
    ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary << " is not built";
  }
}

void AgentE2eTest::TearDown() {
  if (world_ && HasFailure()) {
    std::string log = world_->Diagnostics();
    std::printf("%s\n", log.c_str());
  }
  // Comes last because the diagnostics above are read from the living world.
  world_.reset();
}

bool AgentE2eTest::RanInSandbox(std::chrono::seconds limit) {
  if (!SandboxRootFromEnvironment().empty()) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  env::TempDir root;
  env::TempDir out;
  Finished inner = RunSelfInSandbox(root.path(), name, out.path(), limit);
  EXPECT_EQ(inner.status, 0) << "the run inside the sandbox failed (-1: still running after "
                             << limit.count() << " s, killed); its output:\n"
                             << inner.out;
  // Status 0 is not enough: gtest also exits with 0 when a filter matches nothing or the test is
  // skipped.
  if (inner.status == 0) {
    // The filter must have selected this very test.
    EXPECT_NE(inner.out.find("[       OK ] " + name), std::string::npos) << inner.out;
  }
  return true;
}

void AgentE2eTest::StartWorld(const WorldOptions& options) {
  world_ = std::make_unique<World>(SandboxRootFromEnvironment());
  base::Status s = world_->Start(options);
  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(s.ok()) << s.ToString();
}

void AgentE2eTest::StartAgentAndWaitForStartUp(bool confined) {
  world_->StartAgent(confined);
  ASSERT_TRUE(world_->WaitForLog("Agent started Successfully", 60s))
      << "start-up did not complete; agent status " << world_->agent().Wait(0ms);
}

void AgentE2eTest::ExpectOrderlyShutdownOn(int signo) {
  // Sent before the handlers are in place, the signal would kill the agent by default, with no
  // orderly exit.
  ASSERT_TRUE(world_->WaitUntilAgentCatchesSignals(10s))
      << "the agent does not catch SIGINT and SIGTERM";
  world_->agent().Signal(signo);
  EXPECT_EQ(world_->agent().Wait(10s), 0) << "signal " << signo;
  std::vector<std::string> log = world_->LogMessages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Shutting down Telemetry agent") << "signal " << signo;
}

}  // namespace e2e
