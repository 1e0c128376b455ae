#include "platform/netrpc/scheduler.h"

#include <malloc.h>

#include <deque>
#include <utility>

namespace netrpc {

// Every member is touched only under the scheduler's lock.
class Scheduler::Queue {
 public:
  std::deque<std::function<void()>> tasks;
  int running = 0;
  bool listed = false;
  Ready::iterator at;  // in ready_[running] while listed
};

Scheduler::Scheduler(Options options)
    : options_([&] {
        if (options.max_threads < 1) options.max_threads = 1;
        if (options.max_running_per_queue < 1) options.max_running_per_queue = 1;
        return options;
      }()),
      own_(std::make_shared<Queue>()),
      ready_(static_cast<size_t>(options_.max_running_per_queue)) {}

Scheduler::~Scheduler() {
  std::list<std::thread> threads;
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.NotifyAll();
  for (std::thread& t : threads) t.join();
  JoinEnded();
  // A scheduler that never started a thread may still hold tasks.
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock l(&mu_);
      std::shared_ptr<Queue> q = Pick();
      if (q == nullptr) break;
      task = std::move(q->tasks.front());
      q->tasks.pop_front();
      --waiting_tasks_;
      List(q);
    }
    task();
  }
}

std::shared_ptr<Scheduler::Queue> Scheduler::NewQueue() { return std::make_shared<Queue>(); }

void Scheduler::SubmitAll(const std::shared_ptr<Queue>& queue,
                          std::vector<std::function<void()>>* tasks) {
  if (tasks->empty()) return;
  base::MutexLock l(&mu_);
  for (auto& task : *tasks) queue->tasks.push_back(std::move(task));
  waiting_tasks_ += tasks->size();
  tasks->clear();
  List(queue);
  if (AnyReady()) WakeOrStart();
}

void Scheduler::Submit(const std::shared_ptr<Queue>& queue, std::function<void()> task) {
  std::vector<std::function<void()>> tasks;
  tasks.push_back(std::move(task));
  SubmitAll(queue, &tasks);
}

void Scheduler::Submit(std::function<void()> task) { Submit(own_, std::move(task)); }

void Scheduler::WaitIdle() {
  base::MutexLock l(&mu_);
  while (waiting_tasks_ > 0 || running_ > 0) idle_cv_.Wait(l);
}

int Scheduler::thread_count() const {
  base::MutexLock l(&mu_);
  return static_cast<int>(threads_.size());
}

void Scheduler::List(const std::shared_ptr<Queue>& q) {
  if (q->listed || q->tasks.empty() || q->running >= options_.max_running_per_queue) return;
  Ready& level = ready_[static_cast<size_t>(q->running)];
  q->at = level.insert(level.end(), q);
  q->listed = true;
}

void Scheduler::Unlist(Queue& q) {
  if (!q.listed) return;
  q.listed = false;
  ready_[static_cast<size_t>(q.running)].erase(q.at);
}

std::shared_ptr<Scheduler::Queue> Scheduler::Pick() {
  for (Ready& level : ready_) {
    if (level.empty()) continue;
    std::shared_ptr<Queue> q = level.front();
    Unlist(*q);
    return q;
  }
  return nullptr;
}

bool Scheduler::AnyReady() const {
  for (const Ready& level : ready_) {
    if (!level.empty()) return true;
  }
  return false;
}

void Scheduler::WakeOrStart() {
  if (idle_threads_ > 0) {
    work_cv_.NotifyOne();
    return;
  }
  if (stopping_ || static_cast<int>(threads_.size()) >= options_.max_threads) return;
  auto self = threads_.emplace(threads_.end());
  *self = std::thread([this, self] { Work(self); });
}

void Scheduler::Work(std::list<std::thread>::iterator self) {
  std::shared_ptr<Queue> q;  // of the task this thread ran last
  std::function<void()> task;
  for (;;) {
    std::thread previous;  // a thread that ended before this one, to join
    bool last = false;
    {
      base::MutexLock l(&mu_);
      if (q != nullptr) {
        Unlist(*q);
        --q->running;
        --running_;
        List(q);
        q = nullptr;
        if (running_ == 0 && waiting_tasks_ == 0) idle_cv_.NotifyAll();
      }
      const auto deadline = std::chrono::steady_clock::now() + options_.idle_life;
      bool timed_out = false;
      while (!AnyReady() && !stopping_ && !timed_out) {
        ++idle_threads_;
        timed_out = !work_cv_.WaitUntil(l, deadline);
        --idle_threads_;
      }
      q = Pick();
      if (q == nullptr) {
        if (stopping_) return;
        // Idle for idle_life: this thread ends. It joins the one that ended
        // before it (if any) and leaves itself to the next, so at most one
        // ended thread waits to be joined.
        if (!ended_.empty()) {
          previous = std::move(ended_.back());
          ended_.pop_back();
        }
        ended_.push_back(std::move(*self));
        threads_.erase(self);
        last = threads_.empty();
      } else {
        task = std::move(q->tasks.front());
        q->tasks.pop_front();
        --waiting_tasks_;
        ++q->running;
        ++running_;
        List(q);
        if (AnyReady()) WakeOrStart();
      }
    }
    if (q == nullptr) {
      if (previous.joinable()) previous.join();
      // The last thread is gone: the server is at rest. What calls freed
      // goes back to the system instead of staying in the allocator's
      // arenas.
      if (last) malloc_trim(0);
      return;
    }
    task();
    task = nullptr;  // destroys captures outside the lock
  }
}

void Scheduler::JoinEnded() {
  std::vector<std::thread> ended;
  {
    base::MutexLock l(&mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

}  // namespace netrpc
