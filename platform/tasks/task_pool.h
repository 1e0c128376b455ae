#ifndef PLATFORM_TASKS_TASK_POOL_H_
#define PLATFORM_TASKS_TASK_POOL_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace tasks {

// A few threads that run posted work in the order it was posted, started
// as the work needs them (up to a maximum) and ended after a while without
// work, so that an idle process holds none (a thread leaves only when no
// work is queued). Work that no thread has started yet may be run by
// whoever waits for it (Task::RunOrWait, TryRun): a busy pool, or one that
// could start no thread, need hold nobody up. The work must never wait for
// its waiters. Thread-safe.
class TaskPool {
 public:
  // One piece of posted work.
  class Task {
   public:
    explicit Task(std::function<void()> work) : work_(std::move(work)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs the work on this thread unless a thread of the pool has started
    // it; in that case waits until it is done. Once it returns, the work is
    // done; what it threw is thrown here.
    void RunOrWait();
    // Runs the work on this thread unless a thread of the pool has started
    // it (true: it ran here). Never waits.
    bool TryRun();
    // Drops the work unless it has started (true: it never runs).
    bool Cancel();
    // Whether a thread of the pool will run the work: the pool had one for
    // it when it was posted. Work with none is run only by its waiters.
    bool served() const { return served_; }

   private:
    friend class TaskPool;
    // Claims the work for the calling thread; false when another has it.
    bool Claim();
    // Runs the claimed work; what it throws is kept for RunOrWait.
    void RunClaimed();
    // Throws here what the work threw, once.
    void RethrowThrown();

    std::function<void()> work_;
    bool served_ = false;  // set by Post once the work is queued
    base::Mutex mu_;
    base::CondVar done_cv_;
    bool claimed_ GUARDED_BY(mu_) = false;
    bool done_ GUARDED_BY(mu_) = false;
    std::exception_ptr thrown_ GUARDED_BY(mu_);
  };

  TaskPool(size_t max_threads, std::chrono::milliseconds idle_limit);
  // Stops the threads (the work they run first ends). Work not started is
  // left to those who wait for it.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `work` for a thread of the pool. Null when there is no memory
  // for it: the caller does the work itself.
  std::shared_ptr<Task> Post(std::function<void()> work);

  // Threads running now (tests).
  size_t threads() const;

 private:
  void Work(std::list<std::thread>::iterator self);
  // Joins the threads that ended for lack of work.
  void JoinEnded() EXCLUDES(mu_);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable base::Mutex mu_;
  base::CondVar work_cv_;
  std::deque<std::shared_ptr<Task>> queue_ GUARDED_BY(mu_);
  std::list<std::thread> running_ GUARDED_BY(mu_);
  std::list<std::thread> ended_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tasks

#endif  // PLATFORM_TASKS_TASK_POOL_H_
