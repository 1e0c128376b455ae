#include "platform/tasks/pool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Allocation failures made on purpose, on the test's own thread: with
// t_fail_in = n, the n-th allocation from then on throws bad_alloc.
// Allocations go through malloc/free so that sanitizer builds see matching
// pairs; Clang's ThreadSanitizer links its own operator new and delete
// statically, so that build cannot fail allocations.
namespace {
thread_local int t_fail_in = 0;
[[maybe_unused]] void* FailingAlloc(size_t n) {
  if (t_fail_in > 0 && --t_fail_in == 0) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TASKS_TEST_NO_ALLOCATION_FAILURES
#endif
#endif
#ifndef TASKS_TEST_NO_ALLOCATION_FAILURES
void* operator new(size_t n) { return FailingAlloc(n); }
void* operator new[](size_t n) { return FailingAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace tasks {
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
TEST(PoolTest, QueuesTakeTurnsOneTaskEach) {
  Trace trace;
  Pool pool({.max_threads = 1, .idle_life = 10s});
  auto a = pool.NewQueue(1);
  auto b = pool.NewQueue(1);
  auto c = pool.NewQueue(1);
  a->Submit([&] {
    trace.WaitOpen();
    trace.Add("a1");
  });
  for (int i = 2; i <= 4; ++i) a->Submit([&trace, i] { trace.Add("a" + std::to_string(i)); });
  b->Submit([&] { trace.Add("b1"); });
  b->Submit([&] { trace.Add("b2"); });
  c->Submit([&] { trace.Add("c1"); });
  trace.Open();
  EXPECT_THAT(trace.WaitFor(7), ElementsAre("a1", "b1", "c1", "a2", "b2", "a3", "a4"));
}

// A queue whose tasks all block holds at most its own limit of threads:
// another queue's tasks (handed over together) run on the others
// meanwhile, one at a time when that is its limit, and in the order they
// came.
TEST(PoolTest, EachQueueRunsAtMostItsLimit) {
  Trace trace;
  std::atomic<int> flood_running{0};
  std::atomic<int> serial_running{0};
  std::atomic<int> serial_most{0};
  Pool pool({.max_threads = 4, .idle_life = 10s});
  auto flood = pool.NewQueue(2);
  auto serial = pool.NewQueue(1);
  for (int i = 0; i < 20; ++i) {
    flood->Submit([&] {
      ++flood_running;
      trace.WaitOpen();
      --flood_running;
    });
  }
  ASSERT_TRUE(Eventually([&] { return flood_running == 2; }));
  std::vector<std::function<void()>> together;
  for (int i = 0; i < 5; ++i) {
    together.push_back([&, i] {
      serial_most = std::max(serial_most.load(), ++serial_running);
      std::this_thread::sleep_for(1ms);
      --serial_running;
      trace.Add("serial" + std::to_string(i));
    });
  }
  EXPECT_EQ(serial->SubmitAll(together), 5u);
  EXPECT_THAT(trace.WaitFor(5), ElementsAre("serial0", "serial1", "serial2", "serial3", "serial4"));
  EXPECT_EQ(serial_most, 1);
  EXPECT_EQ(flood_running, 2);
  EXPECT_LE(pool.thread_count(), 4);
  trace.Open();
  pool.WaitIdle();
  EXPECT_EQ(flood_running, 0);
}

// Threads start as tasks need them and end after idle_life without work,
// and come back with new work; the pool's end runs what is still queued.
TEST(PoolTest, ThreadsComeWithWorkAndGoWhenIdle) {
  Trace trace;
  std::atomic<int> ran{0};
  {
    Pool pool({.max_threads = 3, .idle_life = 50ms});
    EXPECT_EQ(pool.thread_count(), 0);
    auto q = pool.NewQueue(3);
    std::atomic<int> running{0};
    for (int i = 0; i < 3; ++i) {
      q->Submit([&] {
        ++running;
        trace.WaitOpen();
      });
    }
    ASSERT_TRUE(Eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.thread_count(), 3);
    trace.Open();
    pool.WaitIdle();
    EXPECT_TRUE(Eventually([&] { return pool.thread_count() == 0; }));
    q->Submit([&] { trace.Add("again"); });
    EXPECT_THAT(trace.WaitFor(1), ElementsAre("again"));
    for (int i = 0; i < 100; ++i) q->Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

// A group's owner waits for its own tasks only: another queue's task that
// blocks keeps the pool busy but not the group.
TEST(PoolTest, WaitIdleForAGroupWaitsForItsTasksOnly) {
  Trace trace;
  Pool pool({.max_threads = 4, .idle_life = 10s});
  std::shared_ptr<Group> group = pool.NewGroup();
  auto mine = pool.NewQueue(2, group);
  auto also_mine = pool.NewQueue(1, group);
  auto other = pool.NewQueue(1);
  other->Submit([&] { trace.WaitOpen(); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    mine->Submit([&] { ++ran; });
    also_mine->Submit([&] { ++ran; });
  }
  pool.WaitIdle(*group);
  EXPECT_EQ(ran, 20);
  trace.Open();
}

// Fork and join: the waiter runs work no thread has started (here the
// pool's one thread is busy), waits for work a thread runs, gets what the
// work threw, and work cancelled before it started never runs.
TEST(PoolTest, WhoeverWaitsRunsWorkNoThreadHasStarted) {
  Trace trace;
  Pool pool({.max_threads = 1, .idle_life = 10s});
  auto q = pool.NewQueue(4);
  std::atomic<bool> started{false};
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id busy_on;
  std::shared_ptr<Task> busy = q->Post([&] {
    busy_on = std::this_thread::get_id();
    started = true;
    trace.WaitOpen();
  });
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  std::vector<std::thread::id> ran_on;
  std::vector<std::shared_ptr<Task>> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(q->Post([&] { ran_on.push_back(std::this_thread::get_id()); }));
  }
  std::shared_ptr<Task> throws = q->Post([] { throw std::runtime_error("no"); });
  std::shared_ptr<Task> dropped = q->Post([&] { trace.Add("dropped ran"); });
  for (auto& t : more) t->RunOrWait();
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(5, here));
  EXPECT_THROW(throws->RunOrWait(), std::runtime_error);
  EXPECT_TRUE(dropped->Cancel());
  EXPECT_FALSE(dropped->Cancel());
  dropped->RunOrWait();  // done: nothing to run
  // Started by the pool: cannot be cancelled, and the waiter waits.
  EXPECT_FALSE(busy->Cancel());
  std::thread opener([&] { trace.Open(); });
  busy->RunOrWait();
  opener.join();
  EXPECT_NE(busy_on, here);
  pool.WaitIdle();
  EXPECT_TRUE(trace.WaitFor(0).empty());
}

// Without memory for the work it is not queued, and says so: Submit
// returns false, Post no task (the caller then does the work itself). The
// pool goes on with the rest.
TEST(PoolTest, WorkWithoutMemoryIsNotQueued) {
#ifdef TASKS_TEST_NO_ALLOCATION_FAILURES
  GTEST_SKIP() << "allocations cannot be failed in this build";
#endif
  Trace trace;
  Pool pool({.max_threads = 1, .idle_life = 10s});
  auto q = pool.NewQueue(1);
  q->Submit([&] { trace.WaitOpen(); });
  std::atomic<int> ran{0};
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    // The first allocation makes the work's function; the second, when
    // there is one, grows the queue, or makes the task.
    t_fail_in = 2;
    const bool queued = i % 2 == 0 ? q->Submit([&] { ++ran; }) : q->Post([&] { ++ran; }) != nullptr;
    t_fail_in = 0;
    if (!queued) ++refused;
  }
  EXPECT_GT(refused, 0);
  trace.Open();
  pool.WaitIdle();
  EXPECT_EQ(ran, 200 - refused);
}

}  // namespace
}  // namespace tasks
