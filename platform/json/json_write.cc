// Writing: quoted strings, and the rewrite of raw values into an indented
// document.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/json.h"
#include "platform/json/scan.h"
#include "platform/json/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes AppendQuoted copies without a second look: printable ASCII except
// the quote, the backslash and the three HTML-significant characters.
constexpr bool IsPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = IsPlainStringByte(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

void AppendUnicodeEscape(std::string* out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out->append(esc, sizeof(esc));
}

// Inside a raw string: the bytes that end a plain run. 0xE2 starts U+2028
// and U+2029, which are escaped like the HTML characters.
struct RawStringStopTable {
  bool stop[256];
  constexpr RawStringStopTable() : stop() {
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    stop[static_cast<unsigned char>('<')] = true;
    stop[static_cast<unsigned char>('>')] = true;
    stop[static_cast<unsigned char>('&')] = true;
    stop[0xE2] = true;
  }
};
constexpr RawStringStopTable kRawStringStop;

// Outside strings: the bytes that end a number or literal.
struct DelimiterTable {
  bool delim[256];
  constexpr DelimiterTable() : delim() {
    for (char c : {' ', '\t', '\r', '\n', ',', ':', '{', '}', '[', ']', '"'}) {
      delim[static_cast<unsigned char>(c)] = true;
    }
  }
};
constexpr DelimiterTable kDelimiter;

// White space between tokens.
struct SpaceTable {
  bool space[256];
  constexpr SpaceTable() : space() {
    for (char c : {' ', '\t', '\r', '\n'}) space[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SpaceTable kSpace;

// The fast path of IndentedRawWriter::Fill writes in whole blocks of
// kBlock bytes and trims afterwards, so it keeps that much room spare.
constexpr size_t kBlock = 16;

// Writes n blanks at w and returns w + n; may also write up to kBlock - 1
// blanks past them, which later bytes overwrite.
inline char* PutBlanks(char* w, size_t n) {
  static constexpr char kBlanks[kBlock] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                           ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char* const stop = w + n;
  if (n > 8 * kBlock) {
    std::memset(w, ' ', n);
    return stop;
  }
  for (char* q = w; q < stop; q += kBlock) std::memcpy(q, kBlanks, kBlock);
  return stop;
}

// Copies the plain bytes of a string from p to w, up to the first byte that
// ends a plain run (kRawStringStop) or to `limit`, and returns where the
// input stopped (w is advanced alike). Reads whole blocks while `end` (the
// end of the input, at or after limit) leaves room, and may write up to
// kBlock bytes past the copied ones. Room for them is the caller's.
inline const unsigned char* CopyStringRun(const unsigned char* p, const unsigned char* limit,
                                          const unsigned char* end, char*& w) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  while (p < limit && end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    size_t step = mask != 0 ? static_cast<size_t>(std::countr_zero(mask)) : kBlock;
    step = std::min(step, static_cast<size_t>(limit - p));
    p += step;
    w += step;
    if (mask != 0) return p;
  }
#endif
  while (p < limit && !kRawStringStop.stop[*p]) *w++ = static_cast<char>(*p++);
  return p;
}

// The same for a number or a literal, up to the first delimiter. These are
// short: one block is copied ahead, then the bytes are looked at one by one.
inline const unsigned char* CopyValueRun(const unsigned char* p, const unsigned char* limit,
                                         const unsigned char* end, char*& w) {
  const unsigned char* const from = p;
  while (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
    std::memcpy(w + (p - from), p, kBlock);
    const unsigned char* const stop = std::min(p + kBlock, limit);
    while (p < stop && !kDelimiter.delim[*p]) ++p;
    if (p < stop || p == limit) {
      w += p - from;
      return p;
    }
  }
  w += p - from;
  while (p < limit && !kDelimiter.delim[*p]) *w++ = static_cast<char>(*p++);
  return p;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlain.plain[*p]) ++p;
    out->append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
          break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:  // other control bytes and < > &
          AppendUnicodeEscape(out, c);
      }
      ++p;
      continue;
    }
    const internal::DecodedRune r = internal::DecodeRune(p, end - p);
    if (r.size == 1) {
      AppendUnicodeEscape(out, 0xFFFD);
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      AppendUnicodeEscape(out, r.rune);
    } else {
      out->append(reinterpret_cast<const char*>(p), r.size);
    }
    p += r.size;
  }
  out->push_back('"');
}

void AppendIndentedRaw(std::string* out, std::string_view raw, int depth) {
  IndentedRawWriter writer(raw, depth < 0 ? 0 : depth);
  const size_t start = out->size();
  size_t len = start;
  // Indentation usually costs about as much as the white space removed;
  // leave some room so that most documents need no second allocation. Only
  // the part appended here grows geometrically: the string may already hold
  // a large document.
  out->resize(len + raw.size() + raw.size() / 4 + 16);
  while (!writer.done()) {
    if (len == out->size()) out->resize(len + (len - start) + 4096);
    len += writer.Fill(out->data() + len, out->size() - len);
  }
  out->resize(len);
}

IndentedRawWriter::IndentedRawWriter(std::string_view raw, int depth)
    : p_(reinterpret_cast<const unsigned char*>(raw.data())),
      end_(p_ + raw.size()),
      depth_(depth) {}

void IndentedRawWriter::Queue(const char* bytes, size_t n) {
  if (blanks_ == 0 && tail_len_ == 0) {
    std::memcpy(head_ + head_len_, bytes, n);
    head_len_ = static_cast<uint8_t>(head_len_ + n);
  } else {
    std::memcpy(tail_ + tail_len_, bytes, n);
    tail_len_ = static_cast<uint8_t>(tail_len_ + n);
  }
}

void IndentedRawWriter::QueueBlanks(size_t n) { blanks_ += n; }

size_t IndentedRawWriter::Fill(char* const out, const size_t room) {
  char* w = out;
  char* const wend = out + room;
  // What did not fit last time goes first.
  if (head_pos_ < head_len_) {
    const size_t n = std::min<size_t>(head_len_ - head_pos_, room);
    std::memcpy(w, head_ + head_pos_, n);
    w += n;
    head_pos_ = static_cast<uint8_t>(head_pos_ + n);
    if (head_pos_ < head_len_) return room;
  }
  head_pos_ = head_len_ = 0;
  if (blanks_ > 0) {
    const size_t n = std::min<size_t>(blanks_, wend - w);
    std::memset(w, ' ', n);
    w += n;
    blanks_ -= n;
    if (blanks_ > 0) return room;
  }
  if (tail_pos_ < tail_len_) {
    const size_t n = std::min<size_t>(tail_len_ - tail_pos_, wend - w);
    std::memcpy(w, tail_ + tail_pos_, n);
    w += n;
    tail_pos_ = static_cast<uint8_t>(tail_pos_ + n);
    if (tail_pos_ < tail_len_) return room;
  }
  tail_pos_ = tail_len_ = 0;

  // The state in locals: stores through `w` may alias any member, which
  // would make the compiler reload them after every byte written.
  const unsigned char* p = p_;
  const unsigned char* const end = end_;
  int depth = depth_;
  bool open_pending = open_pending_;
  bool in_string = in_string_;

  // The fast path, while the room holds any single step whole: its few
  // fixed bytes, a line break at the depth it may reach, and the block a
  // bulk store may write past them. Runs (strings, numbers) are still cut
  // at the room, less the bytes a step may need.
  constexpr size_t kStepBytes = 16 + 2 * kBlock;
  for (;;) {
    if (p >= end) break;
    const size_t line = 1 + 4 * (static_cast<size_t>(depth > 0 ? depth : 0) + 1);
    const size_t left = static_cast<size_t>(wend - w);
    if (left < line + kStepBytes) break;
    if (in_string) {
      const unsigned char* limit = p + std::min<size_t>(end - p, left - kStepBytes);
      p = CopyStringRun(p, limit, end, w);
      if (p == limit) continue;
      const unsigned char c = *p;
      if (c == '"') {
        *w++ = '"';
        ++p;
        in_string = false;
      } else if (c == '\\') {
        // An escape stays as written; the byte after the backslash can't
        // end the string.
        *w++ = '\\';
        ++p;
        if (p < end) *w++ = static_cast<char>(*p++);
      } else if (c == 0xE2) {
        if (end - p > 2 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
          const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[p[2] & 0xF]};
          std::memcpy(w, esc, sizeof(esc));
          w += sizeof(esc);
          p += 3;
        } else {
          *w++ = static_cast<char>(c);
          ++p;
        }
      } else {  // < > &
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(w, esc, sizeof(esc));
        w += sizeof(esc);
        ++p;
      }
      continue;
    }
    const unsigned char c = *p;
    if (kSpace.space[c]) {
      p = internal::SkipSpace(p + 1, end);
      continue;
    }
    if (open_pending && c != '}' && c != ']') {
      open_pending = false;
      ++depth;
      // Below zero only after stray closers in malformed input.
      *w++ = '\n';
      w = PutBlanks(w, depth > 0 ? 4 * static_cast<size_t>(depth) : 0);
      // The token itself is a new step, with the room checked again: one
      // that breaks the line once more (a stray comma) would not fit.
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        *w++ = static_cast<char>(c);
        open_pending = true;
        ++p;
        break;
      case '}':
      case ']':
        if (open_pending) {
          open_pending = false;
        } else {
          --depth;
          *w++ = '\n';
          w = PutBlanks(w, depth > 0 ? 4 * static_cast<size_t>(depth) : 0);
        }
        *w++ = static_cast<char>(c);
        ++p;
        break;
      case ',':
        *w++ = ',';
        *w++ = '\n';
        w = PutBlanks(w, depth > 0 ? 4 * static_cast<size_t>(depth) : 0);
        ++p;
        break;
      case ':':
        *w++ = ':';
        *w++ = ' ';
        ++p;
        break;
      case '"':
        *w++ = '"';
        in_string = true;
        ++p;
        break;
      default: {  // a number or a literal, or the rest of one
        const unsigned char* limit =
            p + std::min<size_t>(end - p, static_cast<size_t>(wend - w) - kStepBytes);
        p = CopyValueRun(p, limit, end, w);
      }
    }
  }

  // The careful path, near the end of the room: each step writes what its
  // token gives; one that meets the end of the room queues the rest (put,
  // blanks) and ends the call, with the input already past its token.
  bool full = false;
  auto put = [&](const char* bytes, size_t n) {
    if (!full) {
      const size_t k = std::min<size_t>(n, wend - w);
      std::memcpy(w, bytes, k);
      w += k;
      if (k == n) return;
      full = true;
      bytes += k;
      n -= k;
    }
    Queue(bytes, n);
  };
  auto put1 = [&](char c) {
    if (!full && w < wend) {
      *w++ = c;
      return;
    }
    full = true;
    Queue(&c, 1);
  };
  auto new_line = [&](int at) {
    const size_t blanks = at > 0 ? 4 * static_cast<size_t>(at) : 0;
    put1('\n');
    if (!full) {
      const size_t k = std::min<size_t>(blanks, wend - w);
      std::memset(w, ' ', k);
      w += k;
      if (k == blanks) return;
      full = true;
      QueueBlanks(blanks - k);
      return;
    }
    QueueBlanks(blanks);
  };
  auto before_value = [&] {
    if (open_pending) {
      open_pending = false;
      ++depth;
      new_line(depth);
    }
  };

  while (!full && w < wend && p < end) {
    if (in_string) {
      // A run of plain bytes, copied in bulk as far as the room goes.
      const unsigned char* run = p;
      const unsigned char* limit = p + std::min<size_t>(end - p, wend - w);
      while (p < limit && !kRawStringStop.stop[*p]) ++p;
      std::memcpy(w, run, static_cast<size_t>(p - run));
      w += p - run;
      if (p == limit) continue;
      const unsigned char c = *p;
      if (c == '"') {
        put1('"');
        ++p;
        in_string = false;
      } else if (c == '\\') {
        const size_t n = end - p >= 2 ? 2 : 1;
        put(reinterpret_cast<const char*>(p), n);
        p += n;
      } else if (c == 0xE2) {
        if (end - p > 2 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
          const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[p[2] & 0xF]};
          put(esc, sizeof(esc));
          p += 3;
        } else {
          put1(static_cast<char>(c));
          ++p;
        }
      } else {  // < > &
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(esc, sizeof(esc));
        ++p;
      }
      continue;
    }
    const unsigned char c = *p;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n': p = internal::SkipSpace(p + 1, end); break;
      case '{':
      case '[':
        before_value();
        put1(static_cast<char>(c));
        open_pending = true;
        ++p;
        break;
      case '}':
      case ']':
        if (open_pending) {
          open_pending = false;
        } else {
          --depth;
          new_line(depth);
        }
        put1(static_cast<char>(c));
        ++p;
        break;
      case ',':
        before_value();
        put1(',');
        new_line(depth);
        ++p;
        break;
      case ':':
        before_value();
        put(": ", 2);
        ++p;
        break;
      case '"':
        before_value();
        put1('"');
        in_string = true;
        ++p;
        break;
      default: {  // a number or a literal, or the rest of one
        before_value();
        if (full) break;
        const unsigned char* run = p;
        const unsigned char* limit = p + std::min<size_t>(end - p, wend - w);
        while (p < limit && !kDelimiter.delim[*p]) ++p;
        std::memcpy(w, run, static_cast<size_t>(p - run));
        w += p - run;
      }
    }
  }
  p_ = p;
  depth_ = depth;
  open_pending_ = open_pending;
  in_string_ = in_string;
  return static_cast<size_t>(w - out);
}

}  // namespace json
