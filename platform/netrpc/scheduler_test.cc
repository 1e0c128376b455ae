#include "platform/netrpc/scheduler.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/mutex.h"

namespace netrpc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records the order tasks ran in; lets tasks wait for a gate the test opens.
class Trace {
 public:
  void Add(std::string what) {
    base::MutexLock l(&mu_);
    ran_.push_back(std::move(what));
    cv_.NotifyAll();
  }
  // Waits (at most 10 s) until `n` tasks have run.
  std::vector<std::string> WaitFor(size_t n) {
    base::MutexLock l(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran_.size() < n && std::chrono::steady_clock::now() < deadline) {
      cv_.WaitUntil(l, deadline);
    }
    return ran_;
  }
  void Open() {
    base::MutexLock l(&mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void WaitOpen() {
    base::MutexLock l(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!open_ && std::chrono::steady_clock::now() < deadline) cv_.WaitUntil(l, deadline);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> ran_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
};

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One thread: while a's first task runs, a queues more and b and c one each.
// The thread then serves the queues in turn, b and c before a's second.
TEST(SchedulerTest, QueuesTakeTurnsOneTaskEach) {
  Trace trace;
  Scheduler scheduler({.max_threads = 1, .max_running_per_queue = 1, .idle_life = 10s});
  auto a = scheduler.NewQueue();
  auto b = scheduler.NewQueue();
  auto c = scheduler.NewQueue();
  scheduler.Submit(a, [&] {
    trace.WaitOpen();
    trace.Add("a1");
  });
  for (int i = 2; i <= 4; ++i) {
    scheduler.Submit(a, [&trace, i] { trace.Add("a" + std::to_string(i)); });
  }
  scheduler.Submit(b, [&] { trace.Add("b1"); });
  scheduler.Submit(b, [&] { trace.Add("b2"); });
  scheduler.Submit(c, [&] { trace.Add("c1"); });
  trace.Open();
  EXPECT_THAT(trace.WaitFor(7), ElementsAre("a1", "b1", "c1", "a2", "b2", "a3", "a4"));
}

// A queue whose tasks all block holds at most its share of the threads:
// another queue's tasks run on the others meanwhile, and a queue with
// nothing running goes before one that has tasks running.
TEST(SchedulerTest, FloodHoldsOnlyItsShareOfThreads) {
  Trace trace;
  std::atomic<int> flood_running{0};
  {
    Scheduler scheduler({.max_threads = 4, .max_running_per_queue = 2, .idle_life = 10s});
    auto flood = scheduler.NewQueue();
    auto other = scheduler.NewQueue();
    for (int i = 0; i < 20; ++i) {
      scheduler.Submit(flood, [&] {
        ++flood_running;
        trace.WaitOpen();
        --flood_running;
      });
    }
    ASSERT_TRUE(Eventually([&] { return flood_running == 2; }));
    for (int i = 0; i < 5; ++i) {
      scheduler.Submit(other, [&trace, i] { trace.Add("other" + std::to_string(i)); });
    }
    EXPECT_EQ(trace.WaitFor(5).size(), 5u);
    EXPECT_EQ(flood_running, 2);
    EXPECT_LE(scheduler.thread_count(), 4);
    trace.Open();
    scheduler.WaitIdle();
    EXPECT_EQ(flood_running, 0);
  }
}

// Threads start as tasks need them and end after idle_life without work;
// the destructor runs what is still queued.
TEST(SchedulerTest, ThreadsComeWithWorkAndGoWhenIdle) {
  Trace trace;
  Scheduler scheduler({.max_threads = 3, .max_running_per_queue = 3, .idle_life = 50ms});
  EXPECT_EQ(scheduler.thread_count(), 0);
  auto q = scheduler.NewQueue();
  std::atomic<int> running{0};
  for (int i = 0; i < 3; ++i) {
    scheduler.Submit(q, [&] {
      ++running;
      trace.WaitOpen();
    });
  }
  ASSERT_TRUE(Eventually([&] { return running == 3; }));
  EXPECT_EQ(scheduler.thread_count(), 3);
  trace.Open();
  scheduler.WaitIdle();
  EXPECT_TRUE(Eventually([&] { return scheduler.thread_count() == 0; }));
  // And they come back.
  scheduler.Submit([&] { trace.Add("again"); });
  EXPECT_THAT(trace.WaitFor(1), ElementsAre("again"));
}

TEST(SchedulerTest, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Scheduler scheduler({.max_threads = 1, .max_running_per_queue = 1, .idle_life = 10s});
    auto q = scheduler.NewQueue();
    for (int i = 0; i < 100; ++i) scheduler.Submit(q, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace netrpc
