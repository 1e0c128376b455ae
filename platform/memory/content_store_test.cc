#include "platform/memory/content_store.h"

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace memory {
namespace {

// A content read and then not kept gives its room back: the latest one's
// room is taken by the next, so rejected contents never add up, and what
// is kept stays intact around it.
TEST(ContentStoreTest, RoomGivenBackIsTakenAgainAndTheRestStays) {
  ContentStore store;
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    char* kept = store.Allocate(size);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 'k', size);
    char* dropped = store.Allocate(size);
    ASSERT_NE(dropped, nullptr);
    std::memset(dropped, 'd', size);
    store.Release(dropped, size);
    char* next = store.Allocate(size);
    ASSERT_NE(next, nullptr);
    if (size >= 64 * 1024) {
      EXPECT_EQ(next, dropped);
    }
    std::memset(next, 'n', size);
    // An earlier room given back (its pages, for a large one) leaves the
    // later one as it was.
    store.Release(kept, size);
    EXPECT_EQ(std::string_view(next, size), std::string(size, 'n'));
  }
}

// No memory for a room is a null answer, not an exception, and the store
// goes on serving what fits.
TEST(ContentStoreTest, NoMemoryIsANullRoom) {
  ContentStore store;
  EXPECT_EQ(store.Allocate(size_t{1} << 62), nullptr);
  char* small = store.Allocate(10);
  ASSERT_NE(small, nullptr);
  std::memcpy(small, "0123456789", 10);
  EXPECT_EQ(std::string_view(small, 10), "0123456789");
}

}  // namespace
}  // namespace memory
