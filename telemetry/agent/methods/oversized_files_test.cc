#include "telemetry/agent/methods/oversized_files.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

env::FileStamp Stamp(ino_t inode, off_t size = 1 << 20, time_t modified = 1700000000) {
  env::FileStamp s;
  s.inode = inode;
  s.size = size;
  s.modified.tv_sec = modified;
  return s;
}

// The files known to be too large: the latest 1,024 of them, each matched
// while it is unchanged (same inode, size and modification time).
TEST(OversizedFilesTest, KeepsTheLatest1024UnchangedFiles) {
  OversizedFiles known;
  for (ino_t inode = 1; inode <= 1025; ++inode) known.Remember(Stamp(inode));
  EXPECT_FALSE(known.Matches(Stamp(1))) << "the oldest is forgotten";
  EXPECT_TRUE(known.Matches(Stamp(2)));
  EXPECT_TRUE(known.Matches(Stamp(1025)));
  EXPECT_EQ(known.Inodes().size(), 1024u);
  EXPECT_FALSE(known.Matches(Stamp(2, (1 << 20) + 1)));
  EXPECT_FALSE(known.Matches(Stamp(2, 1 << 20, 1700000001)));
  // Remembered again: one entry, with its new stamp.
  known.Remember(Stamp(2, 5));
  EXPECT_EQ(known.Inodes().size(), 1024u);
  EXPECT_TRUE(known.Matches(Stamp(2, 5)));
  EXPECT_FALSE(known.Matches(Stamp(2)));
}

}  // namespace
}  // namespace agent
