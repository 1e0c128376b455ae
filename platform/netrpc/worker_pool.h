#ifndef PLATFORM_NETRPC_WORKER_POOL_H_
#define PLATFORM_NETRPC_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace netrpc {

// Runs tasks on at most `max_threads` threads. Threads are started only when
// tasks are waiting and no thread is free to take them, so an idle server
// holds none beyond those earlier bursts needed; tasks beyond the limit wait
// in arrival order. Thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(int max_threads);
  // Runs every task already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Submits several tasks at once, waking one thread; a thread that takes a
  // task while more wait wakes the next, so a burst of quick tasks does not
  // wake every thread.
  void SubmitAll(std::vector<std::function<void()>>* tasks);

  // Blocks until the queue is empty and no task is running. Tasks submitted
  // meanwhile (also by running tasks) are waited for too.
  void WaitIdle();

  int thread_count() const;

 private:
  void Work();

  const int max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;          // a task arrived or stopping_
  std::condition_variable idle_cv_;          // a task finished
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;         // GUARDED_BY(mu_)
  int waiting_ = 0;                          // GUARDED_BY(mu_): threads in wait
  int running_ = 0;                          // GUARDED_BY(mu_): tasks executing
  bool stopping_ = false;                    // GUARDED_BY(mu_)
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_WORKER_POOL_H_
