#include "platform/tasks/task_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tasks
