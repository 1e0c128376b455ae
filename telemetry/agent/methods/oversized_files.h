#ifndef TELEMETRY_AGENT_METHODS_OVERSIZED_FILES_H_
#define TELEMETRY_AGENT_METHODS_OVERSIZED_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/env/env.h"

namespace agent {

// The data files known to be too large for any collection (their size, or
// their document alone, is over the bound). Such a file stays where it is;
// while it is unchanged (same inode, size and modification time) no
// collection takes or reads it again, and it is logged once. The latest
// kMaxRemembered are kept, the oldest forgotten first. Thread-safe.
class OversizedFiles {
 public:
  static constexpr size_t kMaxRemembered = 1024;

  void Remember(const env::FileStamp& stamp);
  // Their inodes, sorted: a listed entry with one of them may be one of
  // the files (only then is it worth a look, Matches).
  std::vector<ino_t> Inodes() const;
  // Whether `now` is one of them, unchanged.
  bool Matches(const env::FileStamp& now) const;

 private:
  struct Known {
    ino_t inode;
    off_t size;
    timespec modified;
  };
  mutable base::Mutex mu_;
  std::deque<Known> known_ GUARDED_BY(mu_);
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_OVERSIZED_FILES_H_
