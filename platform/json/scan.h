#ifndef PLATFORM_JSON_SCAN_H_
#define PLATFORM_JSON_SCAN_H_

// Scanning helpers shared by the reader and the writer. Internal to
// platform/json.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Inside a string: the first byte at or after `p` that ends a plain run, or
// `end`. Plain runs end at a control byte, the quote and the backslash; with
// kHtml also at < > & and 0xE2, which the rewrite escapes (0xE2 starts
// U+2028 and U+2029). Sixteen bytes at a time where the input allows.
template <bool kHtml>
inline const unsigned char* FindStringStop(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i controls = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (kHtml) {
      const __m128i angles = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      const __m128i others =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
      hit = _mm_or_si128(hit, _mm_or_si128(angles, others));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c < 0x20 || c == '"' || c == '\\') return p;
    if (kHtml && (c == '<' || c == '>' || c == '&' || c == 0xE2)) return p;
  }
  return p;
}

}  // namespace json::internal

#endif  // PLATFORM_JSON_SCAN_H_
