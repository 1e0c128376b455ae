#ifndef PLATFORM_JSON_UTF8_H_
#define PLATFORM_JSON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-8 helpers shared by the reader and the writer (internal to json).
namespace json::internal {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes used; 1 with kReplacementChar for an invalid byte
};

// Decodes the rune at p[0..n). REQUIRES: n >= 1. An invalid or truncated
// sequence yields {kReplacementChar, 1}: each byte that does not begin a
// complete, shortest-form sequence of a scalar value counts as one error,
// so an encoded surrogate (ED A0 80) is three errors and an overlong C0 AF
// two. The peers' encoder counts errors the same way.
inline DecodedRune DecodeRune(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n >= 2 && cont(p[1])) return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    return {kReplacementChar, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2])) {
      return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    }
    return {kReplacementChar, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) {
      return {
          char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
          4};
    }
    return {kReplacementChar, 1};
  }
  return {kReplacementChar, 1};
}

// Appends the UTF-8 form of `r`. REQUIRES: r is a scalar value.
inline void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(char(r));
  } else if (r < 0x800) {
    out->push_back(char(0xC0 | (r >> 6)));
    out->push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(char(0xE0 | (r >> 12)));
    out->push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(char(0x80 | (r & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (r >> 18)));
    out->push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(char(0x80 | (r & 0x3F)));
  }
}

}  // namespace json::internal

#endif  // PLATFORM_JSON_UTF8_H_
