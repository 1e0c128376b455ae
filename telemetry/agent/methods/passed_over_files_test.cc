#include "telemetry/agent/methods/passed_over_files.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using Clock = PassedOverFiles::Clock;
using WhenFull = PassedOverFiles::WhenFull;
using namespace std::chrono_literals;

const Clock::time_point kNow = Clock::from_time_t(1700000100);

env::FileStamp Stamp(ino_t inode, off_t size = 1 << 20, time_t modified = 1700000000) {
  env::FileStamp s;
  s.inode = inode;
  s.size = size;
  s.modified.tv_sec = modified;
  return s;
}

// The files known to be too large: the latest 1,024 of them, each matched
// while it is unchanged (same inode, size and modification time).
TEST(PassedOverFilesTest, KeepsTheLatestUnchangedFilesForGood) {
  PassedOverFiles known(1024, WhenFull::kForgetOldest);
  for (ino_t inode = 1; inode <= 1025; ++inode) {
    known.Remember(Stamp(inode), PassedOverFiles::kForGood);
  }
  EXPECT_FALSE(known.Matches(Stamp(1), kNow)) << "the oldest is forgotten";
  EXPECT_FALSE(known.MayHold(1));
  EXPECT_TRUE(known.Matches(Stamp(2), kNow));
  EXPECT_TRUE(known.Matches(Stamp(1025), kNow + 10000h));
  EXPECT_EQ(known.size(), 1024u);
  EXPECT_FALSE(known.Matches(Stamp(2, (1 << 20) + 1), kNow));
  EXPECT_FALSE(known.Matches(Stamp(2, 1 << 20, 1700000001), kNow));
  // Remembered again: one entry, with its new stamp.
  known.Remember(Stamp(2, 5), PassedOverFiles::kForGood);
  EXPECT_EQ(known.size(), 1024u);
  EXPECT_TRUE(known.Matches(Stamp(2, 5), kNow));
  EXPECT_FALSE(known.Matches(Stamp(2), kNow));
  known.Expire(kNow + 10000h);
  EXPECT_EQ(known.size(), 1024u);
}

// Files remembered for a while: passed over until their time runs out,
// forgotten by Expire; when full, the first ones stay and new ones are not
// remembered.
TEST(PassedOverFilesTest, FilesRememberedForAWhileRunOutAndTheFirstStay) {
  PassedOverFiles known(3, WhenFull::kRememberNoMore);
  for (ino_t inode = 1; inode <= 4; ++inode) known.Remember(Stamp(inode), kNow + 60s);
  EXPECT_TRUE(known.Matches(Stamp(1), kNow + 59s));
  EXPECT_FALSE(known.Matches(Stamp(1), kNow + 60s)) << "its time has run out";
  EXPECT_TRUE(known.MayHold(3));
  EXPECT_FALSE(known.MayHold(4)) << "full: not remembered";
  known.Remember(Stamp(2, 7), kNow + 90s);  // one it holds: its new stamp
  EXPECT_TRUE(known.Matches(Stamp(2, 7), kNow + 80s));
  known.Expire(kNow + 60s);
  EXPECT_EQ(known.size(), 1u);
  known.Expire(kNow + 90s);
  EXPECT_EQ(known.size(), 0u);
  known.Remember(Stamp(4), kNow + 120s);
  EXPECT_TRUE(known.Matches(Stamp(4), kNow + 100s));
}

}  // namespace
}  // namespace agent
