#ifndef PLATFORM_BASE_BYTE_SOURCE_H_
#define PLATFORM_BASE_BYTE_SOURCE_H_

#include <cstddef>
#include <functional>
#include <span>

namespace base {

// Bytes of a known length produced as their reader takes them, so that
// neither side holds them whole (a collected document of hundreds of MiB):
// its exact length first, then its bytes in order, read once from the
// start. The reader never waits for the source: Next() lends what is ready
// now, or says when more will be. One reader at a time (a source may be
// made on one thread and read on another once handed over).
class ByteSource {
 public:
  struct Piece {
    // The next bytes, in the source's own memory: they count as read, and
    // stay valid until the next call of Next() or the source's end.
    std::span<const char> bytes;
    // No bytes are ready yet: the source calls the `ready` it was given,
    // once, from any thread, when some are (or when it has ended early).
    // Empty bytes without `wait`: the source has ended (all of size(), or
    // fewer where it ended early).
    bool wait = false;
  };

  virtual ~ByteSource() = default;
  // The exact number of bytes the source produces.
  virtual size_t size() const = 0;
  // At most `max` (> 0) of the next bytes. `ready` is kept only when the
  // piece says wait; it replaces the one kept before.
  virtual Piece Next(size_t max, std::function<void()> ready) = 0;
};

}  // namespace base

#endif  // PLATFORM_BASE_BYTE_SOURCE_H_
