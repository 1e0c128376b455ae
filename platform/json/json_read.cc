// Reading: a single pass over the text that checks the syntax, skips what no
// field asks for and notes where the wanted values are. Values are stored
// only once the whole text has proved well formed, so malformed text fills
// nothing.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/scan.h"
#include "platform/json/utf8.h"

namespace json {
namespace {

using Byte = unsigned char;

// Containers nested deeper than this are refused, as the peers' decoder
// does (the top-level container counts as level 1).
constexpr int kMaxDepth = 10000;
// Nesting of record tables (a record inside a record ...); ours use two.
constexpr int kMaxRecordNesting = 32;

constexpr bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(Byte c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte as the peers' decoder shows it in its messages: the byte taken as
// the code point U+00XX, quoted the way Go quotes a rune literal.
std::string QuoteChar(Byte c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  constexpr char kHex[] = "0123456789abcdef";
  if (c == '\\') {
    out += "\\\\";
  } else if ((c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD)) {
    internal::AppendRune(&out, c);
  } else {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
        } else {
          out += "\\u00";
        }
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '\'';
  return out;
}

int HexValue(Byte c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Reads \uXXXX at p (p < end). Returns -1 when the text there is not one.
int32_t ReadU4(const Byte* p, const Byte* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    if (!IsHex(p[i])) return -1;
    v = v * 16 + HexValue(p[i]);
  }
  return v;
}

// Decodes the body of a well-formed string token (without its quotes).
// Escapes are resolved; a surrogate escape that is not the first half of a
// pair followed by its second half, and each invalid UTF-8 byte, become
// U+FFFD.
void DecodeString(const Byte* p, const Byte* end, std::string* out) {
  out->clear();
  out->reserve(end - p);
  while (p < end) {
    const Byte c = *p;
    if (c == '\\' && end - p >= 2) {
      const Byte e = p[1];
      p += 2;
      switch (e) {
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          int32_t r = ReadU4(p - 2, end);
          if (r < 0) {  // unreachable for a checked token
            out->push_back('u');
            break;
          }
          p += 4;
          if (r >= 0xD800 && r < 0xE000) {
            const int32_t r2 = ReadU4(p, end);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              p += 6;
            } else {
              r = internal::kReplacementChar;
            }
          }
          internal::AppendRune(out, static_cast<char32_t>(r));
          break;
        }
        default:  // " \ /
          out->push_back(static_cast<char>(e));
      }
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++p;
    } else {
      const internal::DecodedRune r = internal::DecodeRune(p, end - p);
      if (r.size == 1) {
        internal::AppendRune(out, internal::kReplacementChar);
      } else {
        out->append(reinterpret_cast<const char*>(p), r.size);
      }
      p += r.size;
    }
  }
}

// Does `key` (decoded) address the field declared as `name` (ASCII)? ASCII
// letters match either case; U+017F stands for s and U+212A for k.
bool FoldEqual(std::string_view name, const Byte* k, const Byte* end) {
  for (const char nc : name) {
    if (k == end) return false;
    const Byte n = static_cast<Byte>(nc);
    const Byte c = *k;
    if (c < 0x80) {
      if (c != n) {
        const Byte upper = n & ~0x20;
        if (upper < 'A' || upper > 'Z' || (c & ~0x20) != upper) return false;
      }
      ++k;
      continue;
    }
    const internal::DecodedRune r = internal::DecodeRune(k, end - k);
    const Byte upper = n & ~0x20;
    if (!((upper == 'S' && r.rune == 0x17F) || (upper == 'K' && r.rune == 0x212A))) return false;
    k += r.size;
  }
  return k == end;
}

// The number of slots a field takes: one, plus those of a nested record.
int SlotCount(const Record& record);
int SlotCount(const Field& field) {
  return field.kind == Kind::kObject ? 1 + SlotCount(*field.record) : 1;
}
int SlotCount(const Record& record) {
  int n = 0;
  for (const Field& f : record.fields) n += SlotCount(f);
  return n;
}

std::string_view ShortTypeName(std::string_view go_type) {
  const size_t dot = go_type.rfind('.');
  return dot == std::string_view::npos ? go_type : go_type.substr(dot + 1);
}

std::string_view FieldTypeName(const Field& field) {
  switch (field.kind) {
    case Kind::kString: return "string";
    case Kind::kInt64: return "int64";
    case Kind::kObject: return field.record->go_type;
    case Kind::kBool: return "bool";
  }
  return "";
}

// Go's strconv.ParseInt(s, 10, 64) for a number token.
bool ParseInt64(const Byte* p, const Byte* end, int64_t* value) {
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (!IsDigit(*p)) return false;
    const uint64_t d = *p - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// kMeasure: also measure the rewrite (IndentedSize); a parameter of the
// type so that the plain check pays nothing for it.
template <bool kMeasure>
class Parser {
 public:
  // `embed_depth` (kMeasure): the level at which the rewrite is embedded.
  Parser(std::string_view text, const Record* record, int embed_depth = 0)
      : p_(reinterpret_cast<const Byte*>(text.data())),
        end_(p_ + text.size()),
        record_(record),
        embed_limit_(kMaxDepth - embed_depth),
        size_(text.size()) {}

  base::Status Run();

  // After Run() (kMeasure): the error the peers' encoder gives a document
  // that embeds the text at `embed_depth` and so nests deeper than they
  // read; empty when the text fits.
  std::string& embed_error() { return embed_error_; }

  // After Run() found the text well formed: the length of its rewrite by
  // AppendIndentedRaw at `depth`. Every byte is kept but white space
  // outside strings; a colon gains a blank, an escaped byte grows into
  // \u00XX (U+2028/9: 3 bytes into 6); each line break brings 4 blanks per
  // level.
  size_t IndentedSize(int depth) const {
    const size_t base = 1 + 4 * static_cast<size_t>(depth > 0 ? depth : 0);
    return size_ - space_ + colons_ + escape_growth_ + line_breaks_ * base + 4 * break_levels_;
  }

 private:
  // What the value about to be read is decoded into.
  enum class Target : uint8_t { kSkip, kRecord, kString, kInt64, kBool };

  struct Slot {
    bool set = false;
    const Byte* begin = nullptr;  // kString: the token's body
    const Byte* end = nullptr;
    int64_t value = 0;  // kInt64; kBool: 1 for true
  };

  // A record being filled; record frame i is the object at nesting level
  // i + 1.
  struct RecordFrame {
    const Record* record;
    int first_slot;       // slot of its first field
    const Field* member;  // field of the member being read, for messages
  };

  bool InObject() const { return (kinds_[(depth_ - 1) >> 6] >> ((depth_ - 1) & 63)) & 1; }
  bool Push(Byte c, bool object) {
    if (depth_ >= kMaxDepth) return SyntaxError(c, "exceeded max depth");
    if constexpr (kMeasure) {
      if (depth_ >= embed_limit_ && embed_error_.empty()) {
        embed_error_ = "invalid character " + QuoteChar(c) + " exceeded max depth";
      }
    }
    const uint64_t bit = uint64_t{1} << (depth_ & 63);
    if (object) {
      kinds_[depth_ >> 6] |= bit;
    } else {
      kinds_[depth_ >> 6] &= ~bit;
    }
    ++depth_;
    return true;
  }
  void Pop() {
    if (depth_ == record_depth_) --record_depth_;
    --depth_;
  }

  void SkipSpace() {
    const Byte* start = p_;
    p_ = internal::SkipSpace(p_, end_);
    if constexpr (kMeasure) space_ += static_cast<size_t>(p_ - start);
  }
  // A line break of the rewrite, before a line at nesting `level` (the
  // top-level container's members are at level 1).
  void LineBreak(int level) {
    if constexpr (kMeasure) {
      ++line_breaks_;
      break_levels_ += static_cast<size_t>(level);
    }
  }

  bool SyntaxError(Byte c, std::string_view context) {
    error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }
  bool UnexpectedEnd() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  // At the end of the text inside a token: the peers' decoder reports the
  // end as the blank it feeds itself there.
  bool BadOrEnd(std::string_view context) { return SyntaxError(p_ < end_ ? *p_ : ' ', context); }

  bool ScanString();
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);
  void ReadKey(const Byte* begin, const Byte* end);
  bool Value();
  // Notes a value of the wrong type; `literal` follows `what` after a blank
  // when given (the number refused for an integer field).
  void TypeMismatch(std::string_view what, std::string_view literal = {});
  void Commit(const Record& record, int* slot);

  const Byte* p_;
  const Byte* const end_;
  const Record* const record_;
  std::string error_;       // syntax error
  std::string type_error_;  // first type mismatch

  int depth_ = 0;
  uint64_t kinds_[(kMaxDepth + 63) / 64];  // bit set: object, clear: array

  int record_depth_ = 0;
  RecordFrame frames_[kMaxRecordNesting];

  Target target_ = Target::kSkip;
  const Record* target_record_ = nullptr;  // kRecord
  int target_slot_ = -1;                   // kString, kInt64, kBool, kRecord below the top
  const Field* target_field_ = nullptr;    // null for the top-level value

  Slot inline_slots_[16];
  std::vector<Slot> heap_slots_;
  Slot* slots_ = inline_slots_;
  std::string scratch_;

  const int embed_limit_;
  std::string embed_error_;

  // The rewrite's measure (see IndentedSize).
  const size_t size_;
  size_t space_ = 0;
  size_t colons_ = 0;
  size_t escape_growth_ = 0;
  size_t line_breaks_ = 0;
  size_t break_levels_ = 0;
};

template <bool kMeasure>
bool Parser<kMeasure>::ScanString() {
  ++p_;  // the opening quote
  for (;;) {
    p_ = internal::FindStringStop<kMeasure>(p_, end_);
    if (p_ == end_) return UnexpectedEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (kMeasure && c >= 0x20 && c != '\\') {
      // As the rewrite sees it (see IndentedRawWriter::Fill).
      if (c != 0xE2) {
        escape_growth_ += 5;
      } else if (end_ - p_ > 2 && p_[1] == 0x80 && (p_[2] & ~1) == 0xA8) {
        escape_growth_ += 3;
      }
      ++p_;
      continue;
    }
    if (c != '\\') return SyntaxError(c, "in string literal");
    ++p_;
    if (p_ == end_) return SyntaxError(' ', "in string escape code");
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p_; break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_ || !IsHex(*p_)) return BadOrEnd("in \\u hexadecimal character escape");
        }
        break;
      default: return SyntaxError(*p_, "in string escape code");
    }
  }
}

template <bool kMeasure>
bool Parser<kMeasure>::ScanNumber() {
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return BadOrEnd("in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return BadOrEnd("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return BadOrEnd("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return true;
}

template <bool kMeasure>
bool Parser<kMeasure>::ScanLiteral(std::string_view word) {
  ++p_;  // the first letter, already seen
  for (size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ == end_ || *p_ != static_cast<Byte>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return BadOrEnd(context);
    }
  }
  return true;
}

template <bool kMeasure>
void Parser<kMeasure>::TypeMismatch(std::string_view what, std::string_view literal) {
  if (!type_error_.empty()) return;
  type_error_ = "json: cannot unmarshal ";
  type_error_ += what;
  if (!literal.empty()) {
    type_error_ += ' ';
    type_error_ += literal;
  }
  if (target_field_ == nullptr) {
    type_error_ += " into Go value of type ";
    type_error_ += target_record_->go_type;
    return;
  }
  // The member's record names the struct; the path runs from the top.
  type_error_ += " into Go struct field ";
  type_error_ += ShortTypeName(frames_[record_depth_ - 1].record->go_type);
  for (int i = 0; i < record_depth_; ++i) {
    type_error_ += '.';
    type_error_ += frames_[i].member->key;
  }
  type_error_ += " of type ";
  type_error_ += FieldTypeName(*target_field_);
}

// Matches the key (the body of a checked string token) of a member of the
// innermost record being filled, and aims the member's value at its field.
template <bool kMeasure>
void Parser<kMeasure>::ReadKey(const Byte* begin, const Byte* end) {
  RecordFrame& frame = frames_[record_depth_ - 1];
  if (std::memchr(begin, '\\', end - begin) != nullptr) {
    DecodeString(begin, end, &scratch_);
    begin = reinterpret_cast<const Byte*>(scratch_.data());
    end = begin + scratch_.size();
  }
  const std::string_view key(reinterpret_cast<const char*>(begin), end - begin);
  const Field* found = nullptr;
  for (const Field& f : frame.record->fields) {
    if (f.key == key) {
      found = &f;
      break;
    }
  }
  if (found == nullptr) {
    for (const Field& f : frame.record->fields) {
      if (FoldEqual(f.key, begin, end)) {
        found = &f;
        break;
      }
    }
  }
  if (found == nullptr) {
    target_ = Target::kSkip;
    return;
  }
  int slot = frame.first_slot;
  for (const Field* f = frame.record->fields.data(); f != found; ++f) slot += SlotCount(*f);
  frame.member = found;
  target_field_ = found;
  target_slot_ = slot;
  switch (found->kind) {
    case Kind::kString: target_ = Target::kString; break;
    case Kind::kInt64: target_ = Target::kInt64; break;
    case Kind::kBool: target_ = Target::kBool; break;
    case Kind::kObject:
      target_ = Target::kRecord;
      target_record_ = found->record;
      break;
  }
}

// Reads one value and everything after it up to the end of the text.
template <bool kMeasure>
bool Parser<kMeasure>::Value() {
  for (;;) {
    // A value.
    SkipSpace();
    if (p_ == end_) return UnexpectedEnd();
    const Byte c = *p_;
    bool opened_object = false;
    switch (c) {
      case '{':
        if (target_ == Target::kRecord) {
          if (record_depth_ == kMaxRecordNesting) return SyntaxError(c, "exceeded max depth");
          if (target_field_ != nullptr) slots_[target_slot_].set = true;
          frames_[record_depth_] = {target_record_, target_field_ ? target_slot_ + 1 : 0, nullptr};
          if (!Push(c, true)) return false;
          record_depth_ = depth_;
        } else {
          if (target_ != Target::kSkip) TypeMismatch("object");
          if (!Push(c, true)) return false;
        }
        ++p_;
        SkipSpace();
        if (p_ == end_) return UnexpectedEnd();
        if (*p_ != '}') {
          LineBreak(depth_);
          opened_object = true;
          break;
        }
        ++p_;
        Pop();
        break;
      case '[':
        if (target_ != Target::kSkip) TypeMismatch("array");
        if (!Push(c, false)) return false;
        ++p_;
        SkipSpace();
        if (p_ == end_) return UnexpectedEnd();
        if (*p_ != ']') {
          LineBreak(depth_);
          target_ = Target::kSkip;
          continue;  // the first element
        }
        ++p_;
        Pop();
        break;
      case '"': {
        const Byte* begin = p_ + 1;
        if (!ScanString()) return false;
        if (target_ == Target::kString) {
          Slot& s = slots_[target_slot_];
          s.set = true;
          s.begin = begin;
          s.end = p_ - 1;
        } else if (target_ != Target::kSkip) {
          TypeMismatch("string");
        }
        break;
      }
      case 't':
      case 'f':
        if (!ScanLiteral(c == 't' ? "true" : "false")) return false;
        if (target_ == Target::kBool) {
          Slot& s = slots_[target_slot_];
          s.set = true;
          s.value = c == 't' ? 1 : 0;
        } else if (target_ != Target::kSkip) {
          TypeMismatch("bool");
        }
        break;
      case 'n':
        if (!ScanLiteral("null")) return false;
        break;
      default: {
        if (c != '-' && !IsDigit(c)) return SyntaxError(c, "looking for beginning of value");
        const Byte* begin = p_;
        if (!ScanNumber()) return false;
        if (target_ == Target::kInt64) {
          int64_t v;
          if (ParseInt64(begin, p_, &v)) {
            Slot& s = slots_[target_slot_];
            s.set = true;
            s.value = v;
          } else {
            TypeMismatch("number", std::string_view(reinterpret_cast<const char*>(begin),
                                                    static_cast<size_t>(p_ - begin)));
          }
        } else if (target_ != Target::kSkip) {
          TypeMismatch("number");
        }
      }
    }

    // After a value: the next member or element, or the ends of containers.
    bool expect_key = opened_object;
    while (!expect_key) {
      if (depth_ == 0) {
        SkipSpace();
        if (p_ != end_) return SyntaxError(*p_, "after top-level value");
        return true;
      }
      SkipSpace();
      if (p_ == end_) return UnexpectedEnd();
      const Byte d = *p_;
      if (InObject()) {
        if (d == ',') {
          LineBreak(depth_);
          ++p_;
          SkipSpace();
          if (p_ == end_) return UnexpectedEnd();
          expect_key = true;
        } else if (d == '}') {
          LineBreak(depth_ - 1);
          ++p_;
          Pop();
        } else {
          return SyntaxError(d, "after object key:value pair");
        }
      } else {
        if (d == ',') {
          LineBreak(depth_);
          ++p_;
          break;  // the next element
        }
        if (d != ']') return SyntaxError(d, "after array element");
        LineBreak(depth_ - 1);
        ++p_;
        Pop();
      }
    }
    target_ = Target::kSkip;
    if (!expect_key) continue;

    // A member's key, then its colon.
    if (*p_ != '"') return SyntaxError(*p_, "looking for beginning of object key string");
    const Byte* key_begin = p_ + 1;
    if (!ScanString()) return false;
    const Byte* key_end = p_ - 1;
    SkipSpace();
    if (p_ == end_) return UnexpectedEnd();
    if (*p_ != ':') return SyntaxError(*p_, "after object key");
    if constexpr (kMeasure) ++colons_;
    ++p_;
    if (depth_ == record_depth_) ReadKey(key_begin, key_end);
  }
}

template <bool kMeasure>
void Parser<kMeasure>::Commit(const Record& record, int* slot) {
  for (const Field& f : record.fields) {
    const Slot& s = slots_[(*slot)++];
    if (s.set) {
      if (f.kind == Kind::kString && f.string_value != nullptr) {
        DecodeString(s.begin, s.end, f.string_value);
      } else if (f.kind == Kind::kInt64 && f.int_value != nullptr) {
        *f.int_value = s.value;
      } else if (f.kind == Kind::kBool && f.bool_value != nullptr) {
        *f.bool_value = s.value != 0;
      }
      if (f.present != nullptr) *f.present = true;
    }
    if (f.kind == Kind::kObject) Commit(*f.record, slot);
  }
}

template <bool kMeasure>
base::Status Parser<kMeasure>::Run() {
  if (record_ != nullptr) {
    const int slots = SlotCount(*record_);
    if (slots > static_cast<int>(std::size(inline_slots_))) {
      heap_slots_.resize(slots);
      slots_ = heap_slots_.data();
    }
    target_ = Target::kRecord;
    target_record_ = record_;
  }
  if (!Value()) return base::Status::Error(std::move(error_));
  if (record_ != nullptr) {
    int slot = 0;
    Commit(*record_, &slot);
  }
  if (!type_error_.empty()) return base::Status::Error(std::move(type_error_));
  return base::Status::Ok();
}

}  // namespace

base::Status ReadRecord(std::string_view text, const Record& record) {
  Parser<false> parser(text, &record);
  return parser.Run();
}

base::Status Validate(std::string_view text) {
  Parser<false> parser(text, nullptr);
  return parser.Run();
}

base::Status ReadRecordMeasured(std::string_view text, const Record& record, int depth,
                                size_t* indented_size) {
  Parser<true> parser(text, &record, depth);
  base::Status s = parser.Run();
  if (s.ok() && !parser.embed_error().empty()) {
    return base::Status::Error(std::move(parser.embed_error()));
  }
  if (s.ok() || s.message().starts_with("json: ")) *indented_size = parser.IndentedSize(depth);
  return s;
}

}  // namespace json
