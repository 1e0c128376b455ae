/*
 * Settles a deferred call once, whichever comes first: Finish() with a status or Attach() with the
 * sink for it. The two meet under mu_, and a status that comes early is parked in early_ until
 * Attach() collects it.
 */
#include <utility>

#include "platform/netrpc/service.h"

namespace netrpc {

Call& DeferredReply::call() const { return state_->call(); }

void DeferredReply::Finish(base::Status status) const {
  if (state_ != nullptr) state_->Finish(std::move(status));
}

DeferredReply Call::Defer() {
  if (deferral_ == nullptr) deferral_ = std::make_shared<internal::DeferredState>(this);
  return DeferredReply(deferral_);
}

namespace internal {

// When the state goes away unfinished, an attached sink still gets an error.
DeferredState::~DeferredState() {
  Sink sink;
  {
    base::MutexLock l(&mu_);
    if (finished_) return;
    sink = std::move(sink_);
  }
  if (sink) sink(base::Status::Error(kDroppedReplyText));
}

void DeferredState::Finish(base::Status status) {
  Sink sink;
  {
    base::MutexLock l(&mu_);
    if (finished_) return;
    finished_ = true;
    if (!sink_) {
      early_ = std::move(status);
      return;
    }
    // Moved out under the lock but run after its release, so the sink never runs with mu_ held.
    sink = std::move(sink_);
  }
  sink(std::move(status));
}

bool DeferredState::Attach(Sink sink, base::Status* early) {
  base::MutexLock l(&mu_);
  if (!early_.has_value()) {
    sink_ = std::move(sink);
    return true;
  }
  *early = std::move(*early_);
  early_.reset();
  return false;
}

}  // namespace internal
}  // namespace netrpc
