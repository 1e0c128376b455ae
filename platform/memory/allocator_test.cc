#include "platform/memory/allocator.h"

#include <malloc.h>

#include <cstdlib>

#include "gtest/gtest.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// A block of `bytes`, written so that it is really allocated.
char* Block(size_t bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes));
  static_cast<volatile char*>(p)[bytes - 1] = 1;
  return p;
}

// By default a big block freed raises the threshold past the next big
// ones, which then come from the heap and stay there once freed.
TEST(AllocatorTest, BigBlocksKeepMappingsOfTheirOwnAfterABiggerOneIsFreed) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  memory::SetUpAllocator();
  std::free(Block(size_t{16} << 20));
  const size_t mapped = mallinfo2().hblks;
  char* p = Block(size_t{1} << 20);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  std::free(p);
  EXPECT_EQ(mallinfo2().hblks, mapped);
}

}  // namespace
