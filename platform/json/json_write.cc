// Writing: quoted strings, and the rewrite of raw values into an indented
// document.

#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/json.h"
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

// Appends into a std::string through a raw pointer; the string is grown
// geometrically and trimmed to the written length when the writer ends.
class RawWriter {
 public:
  RawWriter(std::string* out, size_t expected) : out_(out), start_(out->size()), len_(out->size()) {
    Grow(expected);
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;
  ~RawWriter() { out_->resize(len_); }

  // Returns room for n more bytes; Advance(k) commits k <= n of them.
  char* Room(size_t n) {
    if (out_->size() - len_ < n) Grow(n);
    return out_->data() + len_;
  }
  void Advance(size_t n) { len_ += n; }

  void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  void Put(const void* data, size_t n) {
    std::memcpy(Room(n), data, n);
    len_ += n;
  }
  void NewLine(int depth) {
    const size_t blanks = depth > 0 ? 4 * static_cast<size_t>(depth) : 0;
    char* w = Room(1 + blanks);
    w[0] = '\n';
    std::memset(w + 1, ' ', blanks);
    len_ += 1 + blanks;
  }

 private:
  // Only the part this writer appends grows geometrically: the string may
  // already hold a large document.
  void Grow(size_t n) {
    size_t more = 2 * (len_ - start_) + 4096;
    if (more < n) more = n;
    out_->resize(len_ + more);
  }

  std::string* const out_;
  const size_t start_;
  size_t len_;
};

// Copies the string token at *pp (which points at its opening quote) and
// advances *pp past the closing quote.
void CopyRawString(RawWriter* w, const unsigned char** pp, const unsigned char* end) {
  const unsigned char* p = *pp;
  w->Put('"');
  ++p;
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && !kRawStringStop.stop[*p]) ++p;
    if (p != run) w->Put(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c == '"') {
      w->Put('"');
      ++p;
      break;
    }
    if (c == '\\') {
      // An escape stays as written; the byte after the backslash can't end
      // the string.
      const size_t n = end - p >= 2 ? 2 : 1;
      w->Put(p, n);
      p += n;
    } else if (c == 0xE2) {
      if (end - p > 2 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
        const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[p[2] & 0xF]};
        w->Put(esc, sizeof(esc));
        p += 3;
      } else {
        w->Put(static_cast<char>(c));
        ++p;
      }
    } else {  // < > &
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      w->Put(esc, sizeof(esc));
      ++p;
    }
  }
  *pp = p;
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
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* const end = p + raw.size();
  // Indentation usually costs about as much as the white space removed;
  // leave some room so that most documents need no second allocation.
  RawWriter w(out, raw.size() + raw.size() / 4 + 16);
  // An opening bracket delays its line break until the next token shows
  // whether the container is empty ("{}", "[]").
  bool open_pending = false;
  auto before_value = [&] {
    if (open_pending) {
      open_pending = false;
      ++depth;
      w.NewLine(depth);
    }
  };
  while (p < end) {
    const unsigned char c = *p;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n': ++p; break;
      case '{':
      case '[':
        before_value();
        w.Put(static_cast<char>(c));
        open_pending = true;
        ++p;
        break;
      case '}':
      case ']':
        if (open_pending) {
          open_pending = false;
        } else {
          --depth;
          w.NewLine(depth);
        }
        w.Put(static_cast<char>(c));
        ++p;
        break;
      case ',':
        before_value();
        w.Put(',');
        w.NewLine(depth);
        ++p;
        break;
      case ':':
        before_value();
        w.Put(": ", 2);
        ++p;
        break;
      case '"':
        before_value();
        CopyRawString(&w, &p, end);
        break;
      default: {  // a number or a literal
        before_value();
        const unsigned char* run = p;
        while (p < end && !kDelimiter.delim[*p]) ++p;
        w.Put(run, static_cast<size_t>(p - run));
      }
    }
  }
}

}  // namespace json
