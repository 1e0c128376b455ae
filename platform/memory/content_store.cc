#include "platform/memory/content_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace memory {
namespace {

// Contents from this size on go into regions of at least kRegionBytes, in
// whole huge pages.
constexpr size_t kRegionMinimum = 64 * 1024;
constexpr size_t kRegionBytes = size_t{64} << 20;
constexpr size_t kHugePageBytes = size_t{2} << 20;
constexpr uintptr_t kPageBytes = 4096;

// A region of `bytes` (whole huge pages) aligned to a huge page, or null.
char* MapRegion(size_t bytes) {
  void* mapped = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t end = start + bytes + kHugePageBytes;
  if (end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  // Only advice: where the kernel has no huge pages to give, nothing
  // changes.
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

void ContentStore::Free::operator()(char* p) const { std::free(p); }

ContentStore::~ContentStore() {
  for (const Region& r : regions_) ::munmap(r.base, r.size);
}

char* ContentStore::Allocate(size_t size) {
  if (size < kRegionMinimum) {
    if (small_.size() == small_.capacity()) {
      try {
        small_.reserve(std::max<size_t>(64, small_.size() * 2));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    char* room = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (room != nullptr) small_.emplace_back(room);
    return room;
  }
  if (regions_.empty() || regions_.back().size - regions_.back().used < size) {
    if (regions_.size() == regions_.capacity()) {
      try {
        regions_.reserve(regions_.size() + 4);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    const size_t bytes =
        (std::max(size, kRegionBytes) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    char* base = MapRegion(bytes);
    if (base == nullptr) return nullptr;
    regions_.push_back(Region{base, bytes, 0});
  }
  Region& r = regions_.back();
  char* at = r.base + r.used;
  r.used += size;
  return at;
}

void ContentStore::Release(char* at, size_t size) {
  if (size < kRegionMinimum) {
    // Among the latest few: a batch's contents are released soon after
    // they are read.
    for (size_t k = small_.size(); k-- > 0;) {
      if (small_[k].get() != at) continue;
      small_.erase(small_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
    return;
  }
  if (!regions_.empty()) {
    Region& r = regions_.back();
    if (at + size == r.base + r.used) {
      r.used -= size;
      if (r.used == 0) {
        ::munmap(r.base, r.size);
        regions_.pop_back();
      }
      return;
    }
  }
  // Inside a region: its whole pages go back to the kernel, the room stays
  // unused until the store goes.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + kPageBytes - 1) & ~(kPageBytes - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + size) & ~(kPageBytes - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace memory
