#include "platform/memory/allocator.h"

#include <malloc.h>

namespace memory {
namespace {

// The allocator's own starting values, held fixed.
constexpr int kMapOwnFromBytes = 128 * 1024;
constexpr int kTrimFromBytes = 128 * 1024;

}  // namespace

void SetUpAllocator() {
  // Either setting alone ends the raising of both thresholds; both are
  // set so that neither depends on the other's default.
  ::mallopt(M_MMAP_THRESHOLD, kMapOwnFromBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimFromBytes);
}

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace memory
