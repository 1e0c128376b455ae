#ifndef PLATFORM_MEMORY_CONTENT_STORE_H_
#define PLATFORM_MEMORY_CONTENT_STORE_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace memory {

// Room for many byte strings that are read once, kept a while and then
// dropped together: small ones on the heap, large ones in big regions that
// the kernel may back with huge pages (faulting hundreds of MiB in 4 KiB
// at a time costs more than reading them, on virtual machines above all).
// Everything goes back when the store goes. Not thread-safe; the room it
// hands out may be filled on any thread.
class ContentStore {
 public:
  ContentStore() = default;
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // Room for `size` bytes (not initialised), valid while the store lives;
  // null when there is no memory for it.
  char* Allocate(size_t size);
  // Gives back the room of an Allocate (`at`, `size`): a content read and
  // then not kept leaves nothing behind. The latest room is taken again by
  // the next Allocate; an earlier one's small room is freed, its whole
  // pages in a region go back to the kernel.
  void Release(char* at, size_t size);

 private:
  struct Region {
    char* base;
    size_t size;
    size_t used;
  };
  struct Free {
    void operator()(char* p) const;
  };
  std::vector<Region> regions_;
  std::vector<std::unique_ptr<char, Free>> small_;
};

}  // namespace memory

#endif  // PLATFORM_MEMORY_CONTENT_STORE_H_
