#include "platform/tasks/pool.h"

#include <malloc.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace tasks {

void Task::RunOrWait() { queue_->pool_.RunOrWait(*this); }

bool Task::Cancel() { return queue_->pool_.Cancel(*this); }

bool Queue::Submit(std::function<void()> work) {
  Entry entry{std::move(work), nullptr};
  return pool_.Add(*this, {&entry, 1}) == 1;
}

size_t Queue::SubmitAll(std::span<std::function<void()>> works) {
  std::vector<Entry> entries;
  try {
    entries.reserve(works.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (std::function<void()>& work : works) entries.push_back(Entry{std::move(work), nullptr});
  return pool_.Add(*this, entries);
}

std::shared_ptr<Task> Queue::Post(std::function<void()> work) {
  std::shared_ptr<Task> task;
  try {
    task = std::shared_ptr<Task>(new Task(shared_from_this(), std::move(work)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  Entry entry{nullptr, task};
  if (pool_.Add(*this, {&entry, 1}) != 1) return nullptr;
  return task;
}

Pool::Pool(Options options)
    : options_([&] {
        if (options.max_threads < 1) options.max_threads = 1;
        return options;
      }()) {}

Pool::~Pool() {
  std::list<std::thread> threads;
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.NotifyAll();
  // The threads run what is ready before they end.
  for (std::thread& t : threads) t.join();
  JoinEnded();
  // A pool that could start no thread may still hold tasks.
  for (;;) {
    std::shared_ptr<Queue> q;
    Queue::Entry entry;
    {
      base::MutexLock l(&mu_);
      q = Pick();
      if (q == nullptr) break;
      entry = Take(*q);
    }
    std::exception_ptr thrown = Run(entry);
    base::MutexLock l(&mu_);
    Ended(*q, entry.task.get(), std::move(thrown));
  }
}

std::shared_ptr<Group> Pool::NewGroup() { return std::make_shared<Group>(); }

std::shared_ptr<Queue> Pool::NewQueue(int max_running, std::shared_ptr<Group> group) {
  auto q = std::shared_ptr<Queue>(new Queue(*this, std::max(max_running, 1), std::move(group)));
  base::MutexLock l(&mu_);
  if (ready_.size() < static_cast<size_t>(q->max_running_)) {
    ready_.resize(static_cast<size_t>(q->max_running_));
  }
  return q;
}

void Pool::WaitIdle() {
  base::MutexLock l(&mu_);
  while (waiting_ > 0 || running_ > 0) done_cv_.Wait(l);
}

void Pool::WaitIdle(const Group& group) {
  base::MutexLock l(&mu_);
  while (group.tasks_ > 0) done_cv_.Wait(l);
}

int Pool::thread_count() const {
  base::MutexLock l(&mu_);
  return static_cast<int>(threads_.size());
}

size_t Pool::Add(Queue& q, std::span<Queue::Entry> entries) {
  base::MutexLock l(&mu_);
  size_t added = 0;
  try {
    for (Queue::Entry& entry : entries) {
      q.entries_.push_back(std::move(entry));
      ++added;
    }
  } catch (const std::bad_alloc&) {
    // The rest are not queued.
  }
  waiting_ += added;
  if (q.group_ != nullptr) q.group_->tasks_ += added;
  List(q);
  // One thread for the lot: a thread that takes a task while more are
  // ready wakes the next.
  if (added > 0 && q.listed_ != nullptr) WakeOrStart();
  return added;
}

void Pool::List(Queue& q) {
  if (q.listed_ != nullptr || q.entries_.empty() || q.running_ >= q.max_running_) return;
  Ready& level = ready_[static_cast<size_t>(q.running_)];
  q.prev_ = level.last;
  q.next_ = nullptr;
  (level.last != nullptr ? level.last->next_ : level.first) = &q;
  level.last = &q;
  q.listed_ = q.shared_from_this();
}

void Pool::Unlist(Queue& q) {
  if (q.listed_ == nullptr) return;
  Ready& level = ready_[static_cast<size_t>(q.running_)];
  (q.prev_ != nullptr ? q.prev_->next_ : level.first) = q.next_;
  (q.next_ != nullptr ? q.next_->prev_ : level.last) = q.prev_;
  q.prev_ = q.next_ = nullptr;
  q.listed_.reset();
}

std::shared_ptr<Queue> Pool::Pick() {
  for (Ready& level : ready_) {
    if (level.first == nullptr) continue;
    std::shared_ptr<Queue> q = level.first->listed_;
    Unlist(*q);
    return q;
  }
  return nullptr;
}

bool Pool::AnyReady() const {
  return std::any_of(ready_.begin(), ready_.end(),
                     [](const Ready& r) { return r.first != nullptr; });
}

Queue::Entry Pool::Take(Queue& q) {
  Queue::Entry entry = std::move(q.entries_.front());
  q.entries_.pop_front();
  --waiting_;
  ++q.running_;
  ++running_;
  if (entry.task != nullptr) entry.task->state_ = Task::State::kRunning;
  List(q);
  return entry;
}

void Pool::Ended(Queue& q, Task* task, std::exception_ptr thrown) {
  Unlist(q);
  --q.running_;
  --running_;
  if (q.group_ != nullptr) --q.group_->tasks_;
  List(q);
  if (task != nullptr) {
    task->state_ = Task::State::kDone;
    task->thrown_ = std::move(thrown);
  }
  done_cv_.NotifyAll();
}

void Pool::WakeOrStart() {
  // An idle thread woken and not yet up will take the task.
  if (idle_threads_ > waking_) {
    ++waking_;
    work_cv_.NotifyOne();
    return;
  }
  if (idle_threads_ > 0) return;
  if (stopping_ || static_cast<int>(threads_.size()) >= options_.max_threads) return;
  try {
    auto self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self] { Work(self); });
    } catch (const std::system_error&) {
      threads_.erase(self);  // none to give now: the next Submit tries again
    }
  } catch (const std::bad_alloc&) {
  }
}

std::exception_ptr Pool::Run(Queue::Entry& entry) {
  std::exception_ptr thrown;
  try {
    if (entry.task != nullptr) {
      std::exchange(entry.task->work_, nullptr)();
    } else {
      entry.work();
    }
  } catch (...) {
    // Kept for the task's waiter; a submitted task has none.
    if (entry.task != nullptr) thrown = std::current_exception();
  }
  entry.work = nullptr;  // what the work holds goes outside the lock
  return thrown;
}

void Pool::Work(std::list<std::thread>::iterator self) {
  std::shared_ptr<Queue> q;  // of the task this thread ran last
  Queue::Entry entry;
  std::exception_ptr thrown;
  for (;;) {
    std::thread previous;  // a thread that ended before this one, to join
    bool last = false;
    {
      base::MutexLock l(&mu_);
      // The task run last ends under the same lock that takes the next.
      if (q != nullptr) {
        Ended(*q, entry.task.get(), std::move(thrown));
        q = nullptr;
        entry = Queue::Entry();
      }
      const auto deadline = std::chrono::steady_clock::now() + options_.idle_life;
      bool timed_out = false;
      while (!AnyReady() && !stopping_ && !timed_out) {
        ++idle_threads_;
        timed_out = !work_cv_.WaitUntil(l, deadline);
        --idle_threads_;
        if (waking_ > 0) --waking_;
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
        entry = Take(*q);
        if (AnyReady()) WakeOrStart();
      }
    }
    if (q == nullptr) {
      if (previous.joinable()) previous.join();
      // The last thread is gone: the process is at rest. What the work
      // freed goes back to the system instead of staying in the
      // allocator's arenas.
      if (last) malloc_trim(0);
      return;
    }
    thrown = Run(entry);
  }
}

void Pool::JoinEnded() {
  std::vector<std::thread> ended;
  {
    base::MutexLock l(&mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

void Pool::RunOrWait(Task& task) {
  std::function<void()> work;
  {
    base::MutexLock l(&mu_);
    if (task.state_ != Task::State::kQueued) {
      // A thread of the pool has it (or had it): wait for its end.
      while (task.state_ != Task::State::kDone) done_cv_.Wait(l);
      std::exception_ptr thrown = std::exchange(task.thrown_, nullptr);
      if (thrown) std::rethrow_exception(thrown);
      return;
    }
    Withdraw(task);
    task.state_ = Task::State::kRunning;
    work = std::move(task.work_);
  }
  // Claimed here: it runs on this thread, and its end is told to whoever
  // else may wait for it.
  struct Done {
    Pool& pool;
    Task& task;
    ~Done() {
      base::MutexLock l(&pool.mu_);
      task.state_ = Task::State::kDone;
      pool.done_cv_.NotifyAll();
    }
  } done{*this, task};
  work();
}

bool Pool::Cancel(Task& task) {
  std::function<void()> dropped;  // destroyed outside the lock
  base::MutexLock l(&mu_);
  if (task.state_ != Task::State::kQueued) return false;
  Withdraw(task);
  task.state_ = Task::State::kDone;
  dropped = std::move(task.work_);
  done_cv_.NotifyAll();
  return true;
}

void Pool::Withdraw(Task& task) {
  Queue& q = *task.queue_;
  auto it = std::find_if(q.entries_.begin(), q.entries_.end(),
                         [&](const Queue::Entry& e) { return e.task.get() == &task; });
  Unlist(q);
  q.entries_.erase(it);
  --waiting_;
  if (q.group_ != nullptr) --q.group_->tasks_;
  List(q);
  done_cv_.NotifyAll();  // the pool, or the group, may be idle now
}

}  // namespace tasks
