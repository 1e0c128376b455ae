#ifndef TESTS_E2E_AGENT_E2E_FIXTURE_H_
#define TESTS_E2E_AGENT_E2E_FIXTURE_H_

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "tests/e2e/world.h"

namespace e2e {

// Tests of the shipped agent binary in a world of its own. Each test body
// starts with
//
//   if (RanInSandbox()) return;
//
// Outside the sandbox that runs the same test again inside a fresh one
// (private mount, network and PID namespaces, a new temporary root) and
// checks that it passed; inside, the body goes on and drives the world.
class AgentE2eTest : public ::testing::Test {
 protected:
  // Outside: skips unless root and the binaries (the Go peer included) are
  // built.
  void SetUp() override;
  // Inside: on failure prints the world's diagnostics; then stops the agent
  // and the servers.
  void TearDown() override;

  // True outside (after the inner run), false inside.
  bool RanInSandbox(std::chrono::seconds limit = std::chrono::seconds(120));

  // Inside: lays out and starts a world; a fatal failure when it cannot be
  // started (wrap in ASSERT_NO_FATAL_FAILURE).
  void StartWorld(const WorldOptions& options = {});
  World& world() { return *world_; }

  // Inside: starts the agent (`confined`: under the unit's confinement) and
  // waits for "Agent started Successfully"; a fatal failure when start-up
  // does not complete.
  void StartAgentAndWaitForStartUp(bool confined = false);

  // Inside: once the agent catches SIGINT and SIGTERM, sends `signo` to it
  // and expects status 0 with "Shutting down Telemetry agent" as the log's
  // last line.
  void ExpectOrderlyShutdownOn(int signo);

 private:
  std::unique_ptr<World> world_;
};

}  // namespace e2e

#endif  // TESTS_E2E_AGENT_E2E_FIXTURE_H_
