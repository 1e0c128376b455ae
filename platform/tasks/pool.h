#ifndef PLATFORM_TASKS_POOL_H_
#define PLATFORM_TASKS_POOL_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace tasks {

class Pool;
class Queue;

// Tasks of several queues counted together, so that whoever submitted
// them can wait until none of them waits or runs (Pool::WaitIdle).
class Group {
 private:
  friend class Pool;
  size_t tasks_ = 0;  // under the pool's lock
};

// Work that someone waits for (Queue::Post): whoever waits for it runs it
// itself unless a thread of the pool has started it, so that waiting never
// deadlocks and a busy pool holds nobody up. The work must never wait for
// its waiters. Valid while its pool lives.
class Task {
 public:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the work on this thread unless a thread of the pool has started
  // it; then waits until it is done. Once it returns the work is done; what
  // the work threw is thrown here.
  void RunOrWait();
  // Drops the work unless it has started (true: it never runs).
  bool Cancel();

 private:
  friend class Pool;
  friend class Queue;
  enum class State { kQueued, kRunning, kDone };
  Task(std::shared_ptr<Queue> queue, std::function<void()> work)
      : queue_(std::move(queue)), work_(std::move(work)) {}

  const std::shared_ptr<Queue> queue_;
  // Whoever moves the state from kQueued owns the work.
  std::function<void()> work_;
  State state_ = State::kQueued;  // under the pool's lock
  std::exception_ptr thrown_;     // under the pool's lock
};

// A line of tasks waiting their turn in a pool, at most `max_running` of
// them running at once, in the order they came. Made by Pool::NewQueue;
// owned by its user and, while its tasks wait or run, by the pool.
// Thread-safe.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `work`, to run on a thread of the pool. False when there is no
  // memory for it: it is not queued. What it throws is dropped.
  bool Submit(std::function<void()> work);
  // The same for several at once, in order (one hand-over for all of them,
  // *works emptied): how many were queued, the first ones.
  size_t SubmitAll(std::span<std::function<void()>> works);
  // The same, for work someone will wait for (Task). Null when there is no
  // memory for it: the caller does the work itself.
  std::shared_ptr<Task> Post(std::function<void()> work);

 private:
  friend class Pool;
  friend class Task;
  // A queued piece of work: `task` when someone may wait for it (the work
  // is then the task's).
  struct Entry {
    std::function<void()> work;
    std::shared_ptr<Task> task;
  };
  Queue(Pool& pool, int max_running, std::shared_ptr<Group> group)
      : pool_(pool), max_running_(max_running), group_(std::move(group)) {}

  Pool& pool_;
  const int max_running_;
  const std::shared_ptr<Group> group_;  // may be null
  // Under the pool's lock.
  std::deque<Entry> entries_;
  int running_ = 0;
  // In the pool's ready list of its level (running_), between these; the
  // queue keeps itself meanwhile (listing so needs no allocation).
  std::shared_ptr<Queue> listed_;
  Queue* prev_ = nullptr;
  Queue* next_ = nullptr;
};

// The process's work threads: every task of every queue runs on them,
// fairly between the queues. A free thread takes the next task of the
// queue that has the fewest tasks running, and among those of the queue
// that has waited longest: round robin over the queues with a task
// waiting and room to run it, a queue with nothing running served first.
// So a flood on one queue delays a task of another by at most one task's
// work per busy queue, and a new queue's task takes the next thread that
// comes free.
//
// Threads start only when a task waits and no thread is free (up to
// `max_threads`); a thread that finds nothing to do for `idle_life` ends.
// When the last one ends, memory freed meanwhile goes back to the system,
// so the process at rest holds no thread and wakes for nothing. Should no
// thread start (the system has none to give), tasks wait for the next
// Submit to try again. Thread-safe.
class Pool {
 public:
  struct Options {
    int max_threads = 16;
    std::chrono::milliseconds idle_life{std::chrono::seconds(10)};
  };

  explicit Pool(Options options);
  // Runs every task queued (those queued meanwhile too), then joins the
  // threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::shared_ptr<Group> NewGroup();
  // A queue whose tasks count in `group` (when given).
  std::shared_ptr<Queue> NewQueue(int max_running, std::shared_ptr<Group> group = nullptr)
      EXCLUDES(mu_);

  // Blocks until no task waits or runs: of the whole pool, or of `group`.
  // Tasks queued meanwhile (also by running tasks) are waited for too.
  void WaitIdle() EXCLUDES(mu_);
  void WaitIdle(const Group& group) EXCLUDES(mu_);

  // Threads running now.
  int thread_count() const EXCLUDES(mu_);

 private:
  friend class Queue;
  friend class Task;
  // The queues with a task waiting and room to run it that have the same
  // number of tasks running, in the order they came.
  struct Ready {
    Queue* first = nullptr;
    Queue* last = nullptr;
  };

  // Queues the entries in `q`, in order; how many (the first ones) there
  // was memory for.
  size_t Add(Queue& q, std::span<Queue::Entry> entries) EXCLUDES(mu_);
  // Lists `q` as ready if it has a task waiting and room to run it.
  void List(Queue& q) REQUIRES(mu_);
  void Unlist(Queue& q) REQUIRES(mu_);
  // The ready queue to take a task from next, unlisted; null when none.
  std::shared_ptr<Queue> Pick() REQUIRES(mu_);
  bool AnyReady() const REQUIRES(mu_);
  // Takes the first entry of `q` to run it here.
  Queue::Entry Take(Queue& q) REQUIRES(mu_);
  // A task of `q` taken by Take() has ended.
  void Ended(Queue& q, Task* task, std::exception_ptr thrown) REQUIRES(mu_);
  // A task is ready and no thread may be about to take it: wakes an idle
  // thread or starts one while under the limit. A thread that takes a task
  // while more are ready calls this again, so a burst wakes threads one by
  // one, as many as it needs.
  void WakeOrStart() REQUIRES(mu_);
  void Work(std::list<std::thread>::iterator self) EXCLUDES(mu_);
  // Runs a task taken from its queue on this thread; what a joinable one
  // threw.
  static std::exception_ptr Run(Queue::Entry& entry);
  // Joins threads that ended.
  void JoinEnded() EXCLUDES(mu_);

  void RunOrWait(Task& task) EXCLUDES(mu_);
  bool Cancel(Task& task) EXCLUDES(mu_);
  // Takes a queued task out of its queue.
  void Withdraw(Task& task) REQUIRES(mu_);

  const Options options_;
  mutable base::Mutex mu_;
  base::CondVar work_cv_;                     // a task became ready, or stopping_
  base::CondVar done_cv_;                     // a task ended
  std::vector<Ready> ready_ GUARDED_BY(mu_);  // by the tasks running
  size_t waiting_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
  int idle_threads_ GUARDED_BY(mu_) = 0;
  int waking_ GUARDED_BY(mu_) = 0;  // idle threads notified and not yet up
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tasks

#endif  // PLATFORM_TASKS_POOL_H_
