#include "platform/netrpc/worker_pool.h"

#include <utility>

namespace netrpc {

WorkerPool::WorkerPool(int max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (std::thread& t : threads) t.join();
  // A pool that never started a thread may still hold tasks.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard l(mu_);
    rest.swap(queue_);
  }
  for (auto& task : rest) task();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::function<void()>> tasks;
  tasks.push_back(std::move(task));
  SubmitAll(&tasks);
}

void WorkerPool::SubmitAll(std::vector<std::function<void()>>* tasks) {
  if (tasks->empty()) return;
  std::unique_lock l(mu_);
  for (auto& task : *tasks) queue_.push_back(std::move(task));
  tasks->clear();
  if (waiting_ > 0) {
    l.unlock();
    work_cv_.notify_one();
    return;
  }
  // Nobody is free: add a thread while under the limit. Busy threads pick
  // the rest up as they finish.
  if (static_cast<int>(threads_.size()) < max_threads_ && !stopping_) {
    threads_.emplace_back([this] { Work(); });
  }
}

void WorkerPool::WaitIdle() {
  std::unique_lock l(mu_);
  idle_cv_.wait(l, [this] { return queue_.empty() && running_ == 0; });
}

int WorkerPool::thread_count() const {
  std::lock_guard l(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Work() {
  std::unique_lock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++waiting_;
      work_cv_.wait(l, [this] { return !queue_.empty() || stopping_; });
      --waiting_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // More work than this thread: let a waiting thread share it (each one
    // woken so passes the baton on), or start one while under the limit.
    bool wake = !queue_.empty() && waiting_ > 0;
    if (!queue_.empty() && waiting_ == 0 && static_cast<int>(threads_.size()) < max_threads_ &&
        !stopping_) {
      threads_.emplace_back([this] { Work(); });
    }
    l.unlock();
    if (wake) work_cv_.notify_one();
    task();
    task = nullptr;  // destroy captures outside the lock
    l.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace netrpc
