#include "telemetry/agent/methods/port_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/mutex.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Registrations as the task makes them (the first ones wait for the test
// to let them end), and the callers answered, in order.
class Recorder {
 public:
  // Registrations wait until Release() lets `n` more of them end.
  void HoldRegistrations() {
    base::MutexLock l(&mu_);
    hold_ = true;
  }
  void Release(int n) {
    base::MutexLock l(&mu_);
    released_ += n;
    cv_.NotifyAll();
  }

  Reregister Registrar() {
    return [this](const std::string& address, const std::string& port) {
      base::MutexLock l(&mu_);
      registrations_.push_back(address + " " + port);
      cv_.NotifyAll();
      const size_t mine = registrations_.size();
      while (hold_ && static_cast<size_t>(released_) < mine) cv_.Wait(l);
    };
  }
  std::function<void()> Answer(std::string who) {
    return [this, who] {
      base::MutexLock l(&mu_);
      answered_.push_back(who);
      cv_.NotifyAll();
    };
  }

  // Waits (at most 10 s) for `registrations` registrations to have begun
  // and `answered` callers to have been answered.
  void WaitFor(size_t registrations, size_t answered) {
    base::MutexLock l(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((registrations_.size() < registrations || answered_.size() < answered) &&
           std::chrono::steady_clock::now() < deadline) {
      cv_.WaitUntil(l, deadline);
    }
  }
  std::vector<std::string> registrations() {
    base::MutexLock l(&mu_);
    return registrations_;
  }
  std::vector<std::string> answered() {
    base::MutexLock l(&mu_);
    return answered_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_) = false;
  int released_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> registrations_ GUARDED_BY(mu_);
  std::vector<std::string> answered_ GUARDED_BY(mu_);
};

TEST(PortUpdatesTest, OneUpdateAtRest) {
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
    AgentState state;
    state.set_agent_port(c.held);
    state.set_telemetry_server_addr("10.1.2.3:19000");
    Recorder r;
    PortUpdates updates(state, r.Registrar());
    EXPECT_EQ(updates.Settled(c.update), !c.registers);
    updates.Update(c.update, r.Answer("caller"));
    r.WaitFor(c.registers ? 1 : 0, 1);
    EXPECT_THAT(r.answered(), ElementsAre("caller"));
    if (c.registers) {
      EXPECT_THAT(r.registrations(), ElementsAre("10.1.2.3:19000 " + c.update));
    } else {
      EXPECT_THAT(r.registrations(), IsEmpty());
    }
    EXPECT_EQ(state.agent_port(), c.after);
    EXPECT_TRUE(updates.Settled(c.after));
  }
}

// While a registration runs, updates are compared with the latest port
// asked for: the same port again starts none, a new one waits its turn and
// is replaced by a newer one, and going back to the port being registered
// drops what waited. Every caller is answered once the registration
// covering its port has ended, and agentPort follows the registrations.
TEST(PortUpdatesTest, UpdatesWhileARegistrationRuns) {
  struct Step {
    std::string port;
    const char* who;
  };
  struct Case {
    const char* name;
    std::vector<Step> during;  // sent while the first registration (8001) runs
    // Callers answered when the first registration ends, and the
    // registrations made in all.
    std::vector<std::string> answered_first;
    std::vector<std::string> registrations;
    std::string after;
  };
  const Case cases[] = {
      {"same port again", {{"8001", "b"}}, {"a", "b"}, {"8001"}, "8001"},
      {"the port held before", {{"8000", "b"}}, {"a"}, {"8001", "8000"}, "8000"},
      {"newer ports collapse",
       {{"8002", "b"}, {"8003", "c"}, {"8003", "d"}},
       {"a"},
       {"8001", "8003"},
       "8003"},
      {"back to the port being registered",
       {{"8002", "b"}, {"8001", "c"}},
       {"a", "b", "c"},
       {"8001"},
       "8001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState state;
    state.set_agent_port("8000");
    state.set_telemetry_server_addr("ts:19000");
    Recorder r;
    r.HoldRegistrations();
    PortUpdates updates(state, r.Registrar());
    updates.Update("8001", r.Answer("a"));
    r.WaitFor(1, 0);
    for (const Step& s : c.during) {
      EXPECT_FALSE(updates.Settled(s.port));
      updates.Update(s.port, r.Answer(s.who));
    }
    // Nobody is answered, and the port is kept, while the registration runs.
    EXPECT_THAT(r.answered(), IsEmpty());
    EXPECT_EQ(state.agent_port(), "8000");

    r.Release(1);
    r.WaitFor(1, c.answered_first.size());
    EXPECT_EQ(r.answered(), c.answered_first);
    r.Release(10);
    r.WaitFor(c.registrations.size(), c.during.size() + 1);
    EXPECT_EQ(r.answered().size(), c.during.size() + 1);
    std::vector<std::string> expected;
    for (const std::string& p : c.registrations) expected.push_back("ts:19000 " + p);
    EXPECT_EQ(r.registrations(), expected);
    for (int i = 0; i < 500 && !updates.Settled(c.after); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(state.agent_port(), c.after);
  }
}

}  // namespace
}  // namespace agent
