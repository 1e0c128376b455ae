/*
 * Gathers finished calls from other threads under a mutex and delivers them in batches on the
 * event loop. The loop takes the whole batch, hands each call to its connection, and only then
 * flushes the connections.
 */
#include "platform/netrpc/completions.h"

#include "platform/netrpc/connection.h"

namespace netrpc::internal {

void Completions::Post(std::shared_ptr<Connection> connection, std::shared_ptr<PendingCall> call) {
  {
    base::MutexLock l(&mu_);
    if (io_ != nullptr) {
      // A list that is not empty already has a Run() on its way: three calls finishing before it
      // runs cost one post.
      const bool first = done_.empty();
      done_.emplace_back(std::move(connection), std::move(call));
      if (first) asio::post(*io_, [self = shared_from_this()] { self->Run(); });
      return;
    }
  }
  // The server is gone: the reply cannot go out.
  if (auto action = call->call->delivery().Take(false)) action();
}

void Completions::Detach() {
  base::MutexLock l(&mu_);
  io_ = nullptr;
}

void Completions::Run() {
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<PendingCall>>> done;
  {
    base::MutexLock l(&mu_);
    // Swapped out so that delivery runs without the lock; a call posted meanwhile finds an empty
    // list and schedules another Run().
    done.swap(done_);
  }
  for (auto& [connection, call] : done) {
    if (connection != nullptr) {
      connection->OnCallDone(call);
    } else {
      RunDeliveryAction(pool_, call->call->delivery().Take(false));  // its connection is gone
    }
  }
  // Only neighbours are compared: A, A, B flushes A once, while A, B, A flushes it twice.
  for (size_t i = 0; i < done.size(); ++i) {
    // Completions of one connection tend to come together.
    if (done[i].first != nullptr && (i == 0 || done[i].first != done[i - 1].first)) {
      done[i].first->Flush();
    }
  }
}

void RunDeliveryAction(Scheduler& pool, std::function<void()> action) {
  if (!action) return;
  pool.Submit([action = std::move(action)] {
    try {
      action();
    } catch (...) {
    }
  });
}

}  // namespace netrpc::internal
