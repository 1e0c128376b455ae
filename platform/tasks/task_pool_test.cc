#include "platform/tasks/task_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Posted work runs on the pool's threads, beside the poster, and each
// waiter returns once its work is done, whoever ran it.
TEST(TaskPoolTest, WorkRunsBesideThePosterAndWaitersSeeItDone) {
  TaskPool pool(2, 10s);
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  const std::thread::id poster = std::this_thread::get_id();
  std::thread::id ran_on;
  auto first = pool.Post([&] {
    ran_on = std::this_thread::get_id();
    started = true;
    while (!release) std::this_thread::yield();
    ++done;
  });
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->served());
  // Nobody waits for it: only a thread of the pool can start it.
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(first->TryRun());
  std::vector<std::shared_ptr<TaskPool::Task>> more;
  for (int i = 0; i < 20; ++i) more.push_back(pool.Post([&] { ++done; }));
  // The first holds a thread of the pool; the rest run here or there.
  for (auto& t : more) t->RunOrWait();
  EXPECT_EQ(done, 20);
  release = true;
  first->RunOrWait();
  EXPECT_EQ(done, 21);
  EXPECT_NE(ran_on, poster);
  EXPECT_LE(pool.threads(), 2u);
}

// Without a thread (none allowed, or the pool gone) the work still runs:
// on the waiter's thread, once, and what it throws reaches the waiter;
// work dropped before it started never runs.
TEST(TaskPoolTest, WorkNoThreadStartsIsRunByItsWaiter) {
  auto pool = std::make_unique<TaskPool>(0, 10s);
  int runs = 0;
  auto task = pool->Post([&] { ++runs; });
  auto other = pool->Post([&] { ++runs; });
  auto throws = pool->Post([] { throw std::runtime_error("no"); });
  EXPECT_FALSE(task->served());
  pool.reset();
  EXPECT_TRUE(task->TryRun());
  EXPECT_FALSE(task->TryRun());
  EXPECT_FALSE(task->Cancel());
  task->RunOrWait();
  EXPECT_TRUE(other->Cancel());
  other->RunOrWait();
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(throws->RunOrWait(), std::runtime_error);
}

// Threads end once there is no work for their idle limit, and come back
// with new work.
TEST(TaskPoolTest, IdleThreadsEnd) {
  TaskPool pool(3, 20ms);
  std::vector<std::shared_ptr<TaskPool::Task>> posted;
  for (int i = 0; i < 3; ++i) posted.push_back(pool.Post([] { std::this_thread::sleep_for(5ms); }));
  for (auto& t : posted) t->RunOrWait();
  for (int i = 0; i < 500 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
  bool ran = false;
  pool.Post([&] { ran = true; })->RunOrWait();
  EXPECT_TRUE(ran);
}

// Work that could not be queued for lack of memory is left to its waiters
// and says so (not served): a waiter that counted on a thread of the pool
// would wait for ever. Work that is served runs without its waiter.
TEST(TaskPoolTest, WorkNotQueuedForLackOfMemoryIsNotServed) {
#ifdef TASKS_TEST_NO_ALLOCATION_FAILURES
  GTEST_SKIP() << "allocations cannot be failed in this build";
#endif
  TaskPool pool(1, 10s);
  std::atomic<bool> release{false};
  auto busy = pool.Post([&] {
    while (!release) std::this_thread::yield();
  });
  // The pool's one thread is busy: each work is queued. A Post's first
  // allocation makes the task; the second, when there is one, grows the
  // queue, and fails.
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<TaskPool::Task>> posted;
  for (int i = 0; i < 100; ++i) {
    t_fail_in = 2;
    std::shared_ptr<TaskPool::Task> task = pool.Post([&] { ++ran; });
    t_fail_in = 0;
    ASSERT_NE(task, nullptr);
    posted.push_back(std::move(task));
  }
  const auto served =
      std::count_if(posted.begin(), posted.end(), [](const auto& t) { return t->served(); });
  EXPECT_LT(served, 100);
  release = true;
  busy->RunOrWait();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran < served && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran, served);
  for (auto& t : posted) t->RunOrWait();
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace tasks
