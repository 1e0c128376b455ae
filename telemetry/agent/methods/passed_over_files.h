#ifndef TELEMETRY_AGENT_METHODS_PASSED_OVER_FILES_H_
#define TELEMETRY_AGENT_METHODS_PASSED_OVER_FILES_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/env/env.h"

namespace agent {

// Data files that collections leave where they are without taking them
// again, for as long as each is unchanged (same inode, size and
// modification time) and its time has not run out: the files too large for
// any collection (for good), and the rejected ones that may still be being
// written (until they are a minute old). Such a file costs a collection a
// stat, instead of a rename, a read, a check and its log lines. At most
// `capacity` are kept: when full, the oldest is forgotten for a new one
// (kForgetOldest), or new ones are not remembered (kRememberNoMore: for
// files remembered for a while only, so that a flood larger than the
// memory still finds the first ones remembered at the next collection).
// Thread-safe.
class PassedOverFiles {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr Clock::time_point kForGood = Clock::time_point::max();
  enum class WhenFull { kForgetOldest, kRememberNoMore };

  PassedOverFiles(size_t capacity, WhenFull when_full)
      : capacity_(capacity), when_full_(when_full) {}

  // Passes the file of `stamp` over until `until` (kForGood: until it
  // changes or is forgotten).
  void Remember(const env::FileStamp& stamp, Clock::time_point until) EXCLUDES(mu_);
  // Whether an entry of `inode` may be one of them: only then is it worth a
  // stat (Matches).
  bool MayHold(ino_t inode) const EXCLUDES(mu_);
  // Whether `now` is one of them, unchanged, with its time not run out at
  // `at`.
  bool Matches(const env::FileStamp& now, Clock::time_point at) const EXCLUDES(mu_);
  // Forgets those whose time has run out at `at`.
  void Expire(Clock::time_point at) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Known {
    off_t size;
    timespec modified;
    Clock::time_point until;
  };

  // Drops from `order_` the files no longer known.
  void DropForgottenLocked() REQUIRES(mu_);

  const size_t capacity_;
  const WhenFull when_full_;
  mutable base::Mutex mu_;
  std::unordered_map<ino_t, Known> known_ GUARDED_BY(mu_);
  std::deque<ino_t> order_ GUARDED_BY(mu_);  // oldest first; may name forgotten ones
};

// What collections pass over: the files too large for any collection (the
// latest kMaxTooLarge) and the rejected ones that may still be being
// written (at most kMaxBeingWritten, each until it is a minute old).
struct PassedOver {
  static constexpr size_t kMaxTooLarge = 1024;
  static constexpr size_t kMaxBeingWritten = 65536;

  PassedOverFiles too_large{kMaxTooLarge, PassedOverFiles::WhenFull::kForgetOldest};
  PassedOverFiles being_written{kMaxBeingWritten, PassedOverFiles::WhenFull::kRememberNoMore};

  bool MayHold(ino_t inode) const {
    return too_large.MayHold(inode) || being_written.MayHold(inode);
  }
  bool Matches(const env::FileStamp& now, PassedOverFiles::Clock::time_point at) const {
    return too_large.Matches(now, at) || being_written.Matches(now, at);
  }
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_PASSED_OVER_FILES_H_
