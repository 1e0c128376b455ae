#include "platform/tasks/task_pool.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace tasks {

bool TaskPool::Task::Claim() {
  base::MutexLock l(&mu_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void TaskPool::Task::RunClaimed() {
  std::exception_ptr thrown;
  try {
    work_();
  } catch (...) {
    thrown = std::current_exception();
  }
  work_ = nullptr;  // what the work holds goes with it
  base::MutexLock l(&mu_);
  thrown_ = thrown;
  done_ = true;
  done_cv_.NotifyAll();
}

void TaskPool::Task::RunOrWait() {
  if (!Claim()) {
    base::MutexLock l(&mu_);
    while (!done_) done_cv_.Wait(l);
  } else {
    RunClaimed();
  }
  RethrowThrown();
}

bool TaskPool::Task::TryRun() {
  if (!Claim()) return false;
  RunClaimed();
  RethrowThrown();
  return true;
}

void TaskPool::Task::RethrowThrown() {
  std::exception_ptr thrown;
  {
    base::MutexLock l(&mu_);
    thrown = std::exchange(thrown_, nullptr);
  }
  if (thrown) std::rethrow_exception(thrown);
}

bool TaskPool::Task::Cancel() {
  if (!Claim()) return false;
  work_ = nullptr;
  base::MutexLock l(&mu_);
  done_ = true;
  done_cv_.NotifyAll();
  return true;
}

TaskPool::TaskPool(size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads), idle_limit_(idle_limit) {}

TaskPool::~TaskPool() {
  std::list<std::thread> threads;
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
    work_cv_.NotifyAll();
    threads.splice(threads.end(), running_);
    threads.splice(threads.end(), ended_);
  }
  // A thread that ends meanwhile moves itself out of `running_`, which
  // holds none of them any more: each is joined here once.
  for (std::thread& t : threads) t.join();
}

std::shared_ptr<TaskPool::Task> TaskPool::Post(std::function<void()> work) {
  JoinEnded();
  std::shared_ptr<Task> task;
  try {
    task = std::make_shared<Task>(std::move(work));
    base::MutexLock l(&mu_);
    if (queue_.size() + 1 > idle_ && running_.size() < max_threads_ && !stopping_) {
      running_.emplace_back();
      auto self = std::prev(running_.end());
      try {
        *self = std::thread([this, self] { Work(self); });
      } catch (const std::system_error&) {
        // No thread now: the work waits for one that runs, or for whoever
        // waits for it.
        running_.erase(self);
      }
    }
    queue_.push_back(task);
    // A thread leaves only with no work queued: one that runs now will
    // come to this work. Work the queue had no room for is its waiters'.
    task->served_ = !running_.empty() && !stopping_;
    if (idle_ > 0) work_cv_.NotifyOne();
  } catch (const std::bad_alloc&) {
    // Queued or not, whoever waits runs it (null: none was made).
  }
  return task;
}

size_t TaskPool::threads() const {
  base::MutexLock l(&mu_);
  return running_.size();
}

void TaskPool::Work(std::list<std::thread>::iterator self) {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      base::MutexLock l(&mu_);
      while (queue_.empty() && !stopping_) {
        ++idle_;
        const bool woken = work_cv_.WaitFor(l, idle_limit_);
        --idle_;
        if (!woken && queue_.empty() && !stopping_) {
          // No work for a while: this thread ends, and the next Post (or
          // the pool's end) joins it.
          ended_.splice(ended_.end(), running_, self);
          return;
        }
      }
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Work that whoever waited for it has run already is skipped.
    if (task->Claim()) task->RunClaimed();
  }
}

void TaskPool::JoinEnded() {
  std::list<std::thread> ended;
  {
    base::MutexLock l(&mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

}  // namespace tasks
