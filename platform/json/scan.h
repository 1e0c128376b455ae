#ifndef PLATFORM_JSON_SCAN_H_
#define PLATFORM_JSON_SCAN_H_

// Scanning helpers shared by the reader and the writer. Internal to
// platform/json.

#include <bit>
#include <cstdint>
#include <cstring>

namespace json::internal {

// The first byte at or after `p` that is not JSON white space (blank, tab,
// CR, LF), or `end`. Runs of blanks, the indentation of pretty-printed
// files, are passed eight bytes at a time.
inline const unsigned char* SkipSpace(const unsigned char* p, const unsigned char* end) {
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (p < end) {
    const unsigned char c = *p;
    if (c == ' ') {
      for (;;) {
        if (end - p < 8) {
          while (p < end && *p == ' ') ++p;
          break;
        }
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t other = word ^ kBlanks;  // zero bytes: blanks
        if (other != 0) {
          // Little-endian: the lowest non-zero byte is the first non-blank.
          p += std::countr_zero(other) >> 3;
          break;
        }
        p += 8;
      }
      continue;
    }
    if (c != '\n' && c != '\t' && c != '\r') return p;
    ++p;
  }
  return p;
}

}  // namespace json::internal

#endif  // PLATFORM_JSON_SCAN_H_
