/*
 * Holds the stamps in one mutex-guarded queue, oldest at the front, which each method scans from
 * end to end at worst.
 */
#include "telemetry/agent/methods/oversized_files.h"

#include <algorithm>

namespace agent {

void OversizedFiles::Remember(const env::FileStamp& stamp) {
  base::MutexLock l(&mu_);
  // Dropping the inode's earlier entry first keeps one entry per inode and moves a file remembered
  // again to the back, so at capacity it pushes out no other file.
  std::erase_if(known_, [&](const Known& k) { return k.inode == stamp.inode; });
  if (known_.size() == kMaxRemembered) known_.pop_front();
  known_.push_back(Known{stamp.inode, stamp.size, stamp.modified});
}

std::vector<ino_t> OversizedFiles::Inodes() const {
  std::vector<ino_t> inodes;
  {
    base::MutexLock l(&mu_);
    for (const Known& k : known_) inodes.push_back(k.inode);
  }
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

bool OversizedFiles::Matches(const env::FileStamp& now) const {
  base::MutexLock l(&mu_);
  return std::any_of(known_.begin(), known_.end(), [&](const Known& k) {
    return k.inode == now.inode && k.size == now.size && k.modified.tv_sec == now.modified.tv_sec &&
           k.modified.tv_nsec == now.modified.tv_nsec;
  });
}

}  // namespace agent
