/*
 * Keeps a map from inode to stamp and deadline for lookups, and a queue of inodes in order of
 * first arrival for eviction. Remember and Expire update both under one lock.
 */
#include "telemetry/agent/methods/passed_over_files.h"

namespace agent {

void PassedOverFiles::Remember(const env::FileStamp& stamp, Clock::time_point until) {
  base::MutexLock l(&mu_);
  if (capacity_ == 0) return;
  // A file already held still gets its new stamp and deadline when full, as that adds no entry.
  if (when_full_ == WhenFull::kRememberNoMore && known_.size() >= capacity_ &&
      !known_.contains(stamp.inode)) {
    return;
  }
  auto [at, fresh] = known_.insert_or_assign(stamp.inode, Known{stamp.size, stamp.modified, until});
  static_cast<void>(at);
  // A refreshed file keeps its old place: with capacity 2 and kForgetOldest, remembering 1, 2, 1,
  // 3 forgets 1.
  if (fresh) order_.push_back(stamp.inode);
  // The oldest go first; `order_` may still name files forgotten since
  // (Expire), which count for nothing.
  while (known_.size() > capacity_ && !order_.empty()) {
    known_.erase(order_.front());
    order_.pop_front();
  }
  if (order_.size() > 2 * capacity_) DropForgottenLocked();
}

void PassedOverFiles::DropForgottenLocked() {
  std::deque<ino_t> kept;
  for (ino_t inode : order_) {
    if (known_.contains(inode)) kept.push_back(inode);
  }
  order_.swap(kept);
}

bool PassedOverFiles::MayHold(ino_t inode) const {
  base::MutexLock l(&mu_);
  return known_.contains(inode);
}

bool PassedOverFiles::Matches(const env::FileStamp& now, Clock::time_point at) const {
  base::MutexLock l(&mu_);
  auto it = known_.find(now.inode);
  if (it == known_.end()) return false;
  const Known& k = it->second;
  return k.size == now.size && k.modified.tv_sec == now.modified.tv_sec &&
         k.modified.tv_nsec == now.modified.tv_nsec && at < k.until;
}

void PassedOverFiles::Expire(Clock::time_point at) {
  base::MutexLock l(&mu_);
  // A deadline equal to `at` has run out, the same boundary as in Matches.
  std::erase_if(known_, [at](const auto& entry) { return entry.second.until <= at; });
  DropForgottenLocked();
  if (known_.empty()) {
    // Nothing held at rest.
    std::unordered_map<ino_t, Known>().swap(known_);
    // Swapping with an empty temporary gives the memory back, which clear() need not do.
    std::deque<ino_t>().swap(order_);
  }
}

size_t PassedOverFiles::size() const {
  base::MutexLock l(&mu_);
  return known_.size();
}

}  // namespace agent
