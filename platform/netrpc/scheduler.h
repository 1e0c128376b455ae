#ifndef PLATFORM_NETRPC_SCHEDULER_H_
#define PLATFORM_NETRPC_SCHEDULER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace netrpc {

// Runs tasks on a bounded set of threads, fairly between the queues that
// hand them in (the server gives each connection one).
//
// A free thread takes the next task of the queue that has the fewest tasks
// running, and among those of the queue that has waited longest: round robin
// over the queues with tasks waiting, with a queue that has nothing running
// served first. A queue runs at most `max_running_per_queue` tasks at once.
// So a flood on one queue delays a task of another by at most one task's
// work per busy queue, and a new queue's task takes the next thread that
// comes free.
//
// Threads start only when a task waits and no thread is free (up to
// `max_threads`); a thread that finds nothing to do for `idle_life` ends.
// When the last one ends, memory freed meanwhile goes back to the system.
// Thread-safe.
class Scheduler {
 public:
  struct Options {
    int max_threads = 16;
    int max_running_per_queue = 4;
    std::chrono::milliseconds idle_life{std::chrono::seconds(10)};
  };

  // Where tasks wait their turn. Owned by its user and, while its tasks wait
  // or run, by the scheduler.
  class Queue;

  explicit Scheduler(Options options);
  // Runs every task already handed in (those queued meanwhile too), then
  // joins the threads.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::shared_ptr<Queue> NewQueue();

  // Appends the tasks to `queue` (and empties *tasks).
  void SubmitAll(const std::shared_ptr<Queue>& queue, std::vector<std::function<void()>>* tasks)
      EXCLUDES(mu_);
  void Submit(const std::shared_ptr<Queue>& queue, std::function<void()> task) EXCLUDES(mu_);
  // The scheduler's own queue, for work tied to no connection.
  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // Blocks until no task waits or runs. Tasks handed in meanwhile (also by
  // running tasks) are waited for too.
  void WaitIdle() EXCLUDES(mu_);

  // Threads running now.
  int thread_count() const EXCLUDES(mu_);

 private:
  // The queues with tasks waiting and room to run one, by how many of their
  // tasks run (0 .. max_running_per_queue - 1), each in the order they came.
  using Ready = std::list<std::shared_ptr<Queue>>;

  // Lists `q` as ready if it has a task waiting and room to run it.
  void List(const std::shared_ptr<Queue>& q) REQUIRES(mu_);
  void Unlist(Queue& q) REQUIRES(mu_);
  // The ready queue to take a task from next, unlisted; null when none.
  std::shared_ptr<Queue> Pick() REQUIRES(mu_);
  bool AnyReady() const REQUIRES(mu_);
  // A task is ready and no thread may be about to take it: wakes an idle
  // thread or starts one while under the limit. A thread that takes a task
  // while more are ready calls this again, so a burst wakes threads one by
  // one, as many as it needs.
  void WakeOrStart() REQUIRES(mu_);
  void Work(std::list<std::thread>::iterator self) EXCLUDES(mu_);
  // Joins threads that ended.
  void JoinEnded() EXCLUDES(mu_);

  const Options options_;
  const std::shared_ptr<Queue> own_;
  mutable base::Mutex mu_;
  base::CondVar work_cv_;  // a task became ready, or stopping_
  base::CondVar idle_cv_;  // a task finished
  std::vector<Ready> ready_ GUARDED_BY(mu_);
  size_t waiting_tasks_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
  int idle_threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SCHEDULER_H_
