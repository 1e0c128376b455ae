#include "platform/netrpc/loop_events.h"

#include <utility>

namespace netrpc::internal {

void LoopEvents::Post(std::function<void()> event, std::function<void()> gone) {
  {
    base::MutexLock l(&mu_);
    if (io_ != nullptr) {
      const bool first = events_.empty();
      events_.push_back(std::move(event));
      // The loop is woken once for every event that comes before it runs.
      if (first) asio::post(*io_, [self = shared_from_this()] { self->Run(); });
      return;
    }
  }
  event = nullptr;  // what it holds goes here
  if (gone) gone();
}

void LoopEvents::Detach() {
  base::MutexLock l(&mu_);
  io_ = nullptr;
}

void LoopEvents::Run() {
  std::vector<std::function<void()>> events;
  {
    base::MutexLock l(&mu_);
    events.swap(events_);
  }
  for (std::function<void()>& event : events) event();
}

}  // namespace netrpc::internal
