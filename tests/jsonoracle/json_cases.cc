/*
 * Builds JSON-like texts, sound and broken, from a seeded stream of random choices.
 * Generator::Next first hands out a fixed list of edge cases, then rolls for a shape and lets that
 * shape's method append to the shared buffer out_, which is moved into the returned case. Value,
 * Object and Array call one another until a depth or size bound stops them. The odds of bad text
 * are set once per case and read by the token methods while they write. Since the choices all come
 * from one stream, adding, dropping or reordering a draw changes the later cases of a seed.
 */
#include "tests/jsonoracle/json_cases.h"

#include <algorithm>

namespace jsoncases {
namespace {

using std::string_view_literals::operator""sv;

// Member names of data files and of the configuration file: the records'
// names in every spelling their readers might or might not match, and others.
enum class Role { kText, kInteger, kOther };
// The body is copied as is, so an escape in it is JSON source text for the reader under test to
// decode. The role tells Object which type of value usually follows the name.
struct Name {
  std::string_view body;  // between the quotes, as written
  Role role;
};
// A literal is split after \xBF where an "e" follows, because C++ would otherwise read that letter
// as a further hex digit.
constexpr Name kNames[] = {
    {"UMXService", Role::kText},
    {"umxservice", Role::kText},
    {"UMXSERVICE", Role::kText},
    {"uMxSeRvIcE", Role::kText},
    {"UMX\xC5\xBF"
     "ervice",
     Role::kText},  // long s
    {"umx\xC5\xBF"
     "ervice",
     Role::kText},
    {"UMX\\u017fervice", Role::kText},
    {"\\u0055MXService", Role::kText},
    {"UMXServ\\u0069ce", Role::kText},
    {"timestamp", Role::kInteger},
    {"TIMESTAMP", Role::kInteger},
    {"Timestamp", Role::kInteger},
    {"TimeStamp", Role::kInteger},
    {"time\xC5\xBFtamp", Role::kInteger},
    {"time\\u017Ftamp", Role::kInteger},
    {"ti\\u006destamp", Role::kInteger},
    {"\\u0074imestamp", Role::kInteger},
    {"opt-in", Role::kText},
    {"OPT-IN", Role::kText},
    {"Opt-In", Role::kText},
    {"opt\\u002din", Role::kText},
    {"guid", Role::kText},
    {"GUID", Role::kText},
    {"gU\\u0049d", Role::kText},
    {"opt_in", Role::kOther},
    {"optin", Role::kOther},
    {"opt-\xC4\xB1n", Role::kOther},  // dotless i
    {"UMXServic", Role::kOther},
    {"UMXServicee", Role::kOther},
    {"UMX Service", Role::kOther},
    {"timestamp\\u0000", Role::kOther},
    {"t\xC4\xB0mestamp", Role::kOther},  // dotted capital I
    {"\xE2\x84\xAA", Role::kOther},      // Kelvin sign
    {"time\xFFstamp", Role::kOther},
    {"time\\\"stamp", Role::kOther},
    {"", Role::kOther},
    {"x", Role::kOther},
    {"ServiceTelemetryInfo", Role::kOther},
    {"<a&b>", Role::kOther},
    {" timestamp", Role::kOther},
};
// Object draws from these three times in four, so most record members have a name spelled plainly
// and repeated names within one record are common.
constexpr Name kExactNames[] = {{"UMXService", Role::kText},
                                {"timestamp", Role::kInteger},
                                {"opt-in", Role::kText},
                                {"guid", Role::kText}};

// Pieces of string bodies.
constexpr std::string_view kEscapes[] = {
    // short ones
    "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
    // \u escapes: control bytes, HTML characters, the separators, non-characters
    "\\u0000", "\\u001f", "\\u0041", "\\u00e9", "\\u20AC", "\\u2028", "\\u2029", "\\u003c",
    "\\u003E", "\\u0026", "\\uFFFD", "\\uffff", "\\u017f", "\\u212a",
    // surrogates: a pair, lone halves, reversed, a half before other text
    "\\ud83d\\ude00", "\\uD800", "\\udc00", "\\udc00\\ud800", "\\ud800\\u0041", "\\ud800x",
    "\\uDBFF\\uDFFF", "\\ud800\\ud800\\udc00"};
// StringPiece draws from these whatever the flaw odds are, so invalid UTF-8 also turns up in cases
// that are otherwise free of flaws.
constexpr std::string_view kRaw[] = {
    // valid UTF-8
    "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xE2\x80\xAA",
    "\xE2\x81\xA8", "\xE2\x80\xA8\xE2\x80\xA9", "\xF0\x9F\x98\x80", "\xC2\xA0", "\xC5\xBF",
    "\xE2\x84\xAA", "\xEF\xBB\xBF", "\x7F", "\xC2\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",
    "\xE2\x80\x8B", "/", "'", "<", ">", "&", "<&>",
    // invalid UTF-8
    "\xFF", "\xFE", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xED\xBF\xBF",
    "\xED\xA0\xBD\xED\xB8\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
    "\xE2\x80", "\xE2", "\xE2\xE2\x80\xA8", "\x80", "\xBF", "\xF0\x9F\x98", "\xC3"};
// Bad text inside a string.
constexpr std::string_view kBadInString[] = {
    // escapes JSON lacks, cut short or with bad digits
    "\\x41", "\\'", "\\a", "\\0", "\\U0041", "\\u12G4", "\\u12", "\\u", "\\", "\\ ", "\\u 123",
    "\\\xC3\xA9", "\\e", "\\v", "\\\n", "\\u-123",
    // raw control bytes
    "\x01", "\x1F", "\t", "\n", "\r", "\0"sv};
// Bad text between tokens.
constexpr std::string_view kBadOutside[] = {
    // structure out of place
    ",", ":", "}", "]", "{", "[", "\"", "\"\"\"", "{}{}", ",,", "=", ";", "\\",
    // literals and numbers JSON does not have
    "tru", "nul", "fals", "True", "NULL", "nulll", "truex", "-", "--1", "01", "-01", "1.", ".5",
    "+1", "1e", "1e+", "1.e5", "0x1F", "NaN", "Infinity", "-Infinity", "1_000", "\xD9\xA1",
    // what JSON does not count as white space, comments, other bytes
    "\f", "\v", "\xC2\xA0", "\xEF\xBB\xBF", "\0"sv, "/", "'a'", "//c\n", "/*c*/", "\x7F", "\xFF"};
// Kept as text because several of them fit no built-in integer type.
constexpr std::string_view kIntegers[] = {
    // zeros, the ends of int64 and just beyond, of uint64 and beyond
    "0",
    "-0",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "99999999999999999999",
    "-99999999999999999999",
    "1000000000000000000000000000000"};
constexpr std::string_view kNumbers[] = {
    // zeros, exponents of every form, the ends of float64 and beyond
    "-0.0",
    "0e0",
    "0E-0",
    "-0e+0",
    "1e999",
    "-1e-999",
    "1E+2",
    "1e-3",
    "4.9e-324",
    "1.7976931348623157e308",
    "0.000000000000000000001",
    "1.5",
    "0.0",
    "123.456e7",
    "2e1",
    "100e-2"};
constexpr std::string_view kLiterals[] = {"true", "false", "null"};
// The four bytes JSON accepts as white space; look-alikes such as the form feed belong in
// kBadOutside.
constexpr char kSpace[] = {' ', '\t', '\r', '\n'};
// Bytes for mutations and loose runs: JSON's own characters.
constexpr std::string_view kJsonBytes = "{}[]:,\"\\ \t\r\n0123456789-+.eEtrufalsn/u";

constexpr size_t kBudget = 3000;  // bytes beyond which values stop nesting

// A data file holding one member nested `levels` deep in all (the file's
// own object included), of arrays or objects.
std::string Nested(size_t levels, bool objects) {
  // The opening object is level 1 and the loop adds the other levels - 1, so 3 levels of arrays
  // give {"x":[[1]]}. REQUIRES: levels > 0, since levels - 1 would wrap for zero.
  std::string out = "{\"x\":";
  for (size_t i = 1; i < levels; ++i) out += objects ? "{\"a\":" : "[";
  out += "1";
  out.append(levels - 1, objects ? '}' : ']');
  return out + "}";
}

// Uses no random draws. Of the two deep entries, 9998 levels are within the limit as a file but
// reach 10001 once embedded 3 levels down, while 10001 are too many even alone.
std::vector<std::string> EdgeCases() {
  std::vector<std::string> out = {"",
                                  " \t\r\n",
                                  "null",
                                  " null ",
                                  "{}",
                                  "[]",
                                  "\"\"",
                                  "0",
                                  "-",
                                  "\xEF\xBB\xBF{}",
                                  "{\"UMXService\":\"a\",\"timestamp\":1}",
                                  "{\"a\":1}x",
                                  "{} {}",
                                  "nul",
                                  "\"",
                                  "\"\\",
                                  "\"\\u",
                                  "\"\\u00",
                                  "{\"a\"",
                                  "{\"a\":",
                                  "[1,",
                                  "1.",
                                  "1e",
                                  "-0",
                                  "{\"timestamp\":-0}"};
  // The document nests a file's content 3 levels deep, and the peers'
  // decoder reads 10000 levels. (9997 levels, the most that fits, indent
  // into 400 MB: that case is left to the drawn ones of long runs.)
  for (size_t levels : {9998, 10001}) out.push_back(Nested(levels, false));
  return out;
}

}  // namespace

// The state moves on by a fixed odd step, and the mixing works on a copy that is never stored
// back. Unsigned overflow wraps by definition, which the arithmetic relies on.
uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Generator::Generator(uint64_t seed) : edges_(EdgeCases()), rng_(seed) {}

Case Generator::Next() {
  // Returns before any draw, so the first drawn case starts from the untouched seed.
  if (next_edge_ < edges_.size()) return Case{"edge", edges_[next_edge_++]};
  // The previous case was moved out of this buffer, which leaves its content unspecified until
  // cleared.
  out_.clear();
  // Two cases in three get no flaws at all; the others get odds between one in 8 and one in 67.
  flaw_odds_ = rng_.OneIn(3) ? 8 + rng_.Below(60) : 0;
  const uint64_t roll = rng_.Below(100);
  // Points at string literals, so a returned case's kind stays valid after the generator is gone.
  std::string_view kind;
  if (roll < 40) {
    kind = "record";
    Space();
    Record();
    Space();
  } else if (roll < 58) {
    kind = "value";
    Space();
    Value(0);
    Space();
  } else if (roll < 80) {
    kind = "mutated";
    // The text starts without bad tokens or bad escapes, so that damage of this sort comes from
    // Mutate's few edits.
    flaw_odds_ = 0;
    Space();
    if (rng_.OneIn(2)) {
      Record();
    } else {
      Value(0);
    }
    Space();
    Mutate();
  } else if (roll < 84) {
    kind = "deep";
    Deep();
  } else if (roll < 90) {
    kind = "long string";
    LongString();
  } else {
    kind = "loose";
    Soup();
  }
  return Case{kind, std::move(out_)};
}

// True means a bad piece was written. Value, Number, Literal and Space then stop, so it stands in
// for their token; Object and Array ignore the result, so it lands beside theirs. The random byte
// can happen to be harmless, a space for instance, so a flaw does not guarantee invalid JSON.
bool Generator::Flaw() {
  if (flaw_odds_ == 0 || !rng_.OneIn(flaw_odds_)) return false;
  if (rng_.OneIn(4)) {
    out_.push_back(static_cast<char>(rng_.Below(256)));
  } else {
    out_ += rng_.Pick(kBadOutside);
  }
  return true;
}

void Generator::Space() {
  if (Flaw() || rng_.Below(10) < 6) return;
  // Mostly 1 to 3 characters, but one run in four has 0 to 39, to cover long stretches of white
  // space.
  const uint64_t n = rng_.OneIn(4) ? rng_.Below(40) : 1 + rng_.Below(3);
  const char only = rng_.Pick(kSpace);
  const bool mixed = rng_.OneIn(2);
  for (uint64_t i = 0; i < n; ++i) out_.push_back(mixed ? rng_.Pick(kSpace) : only);
}

void Generator::Record() {
  if (rng_.OneIn(12)) {
    out_ += "null";
  } else {
    Object(0, true);
  }
}

void Generator::Value(int depth) {
  if (Flaw()) return;
  const uint64_t r = rng_.Below(100);
  // This bound ends the recursion: containers open at depths 0 to 7, so at most 8 nest here. The
  // size test looks at the whole text so far, not at this value. Once either holds, rolls below 30
  // fall through to the string branch, whose share grows from 25 to 55 percent.
  const bool shallow = depth >= 8 || out_.size() > kBudget;
  if (!shallow && r < 15) {
    Object(depth, false);
  } else if (!shallow && r < 30) {
    Array(depth);
  } else if (r < 55) {
    String(rng_.Below(6));
  } else if (r < 80) {
    Number();
  } else {
    Literal();
  }
}

void Generator::Object(int depth, bool record) {
  out_.push_back('{');
  Space();
  const uint64_t members = rng_.Below(record ? 7 : 6);
  for (uint64_t i = 0; i < members; ++i) {
    if (i > 0) {
      out_.push_back(',');
      Space();
    }
    Role role = Role::kOther;
    if (record) {
      // Names already used are not tracked, so a record can repeat a field, also in different
      // spellings.
      const Name& name = rng_.OneIn(4) ? rng_.Pick(kNames) : rng_.Pick(kExactNames);
      role = name.role;
      out_.push_back('"');
      out_ += name.body;
      out_.push_back('"');
    } else {
      Key();
    }
    Space();
    // Bad text goes in front of the colon, which is still written; a drawn ":" therefore gives a
    // doubled one.
    Flaw();
    out_.push_back(':');
    Space();
    // One roll serves all the branches. A text field gets a string 70 times in 100, null 10 times
    // and an arbitrary value 20 times; an integer field gets 60, 20 and 20.
    const uint64_t r = rng_.Below(100);
    if (role == Role::kText && r < 70) {
      String(rng_.Below(6));
    } else if (role == Role::kInteger && r < 60) {
      Integer();
    } else if (role != Role::kOther && r < 80) {
      out_ += "null";
    } else {
      Value(depth + 1);
    }
    Space();
  }
  // A comma drawn here becomes a trailing comma.
  Flaw();
  out_.push_back('}');
}

void Generator::Array(int depth) {
  out_.push_back('[');
  Space();
  const uint64_t elements = rng_.Below(6);
  for (uint64_t i = 0; i < elements; ++i) {
    if (i > 0) {
      Flaw();
      out_.push_back(',');
      Space();
    }
    Value(depth + 1);
    Space();
  }
  out_.push_back(']');
}

void Generator::Key() {
  // Half the keys are record names even in nested objects, where they are not fields of the record
  // itself.
  if (rng_.OneIn(2)) {
    out_.push_back('"');
    out_ += rng_.Pick(kNames).body;
    out_.push_back('"');
  } else {
    String(rng_.Below(3));
  }
}

void Generator::String(size_t pieces) {
  out_.push_back('"');
  for (size_t i = 0; i < pieces; ++i) StringPiece();
  out_.push_back('"');
}

void Generator::StringPiece() {
  // Rolls for itself instead of calling Flaw, because text that is bad between tokens is often
  // harmless inside quotes.
  if (flaw_odds_ != 0 && rng_.OneIn(flaw_odds_)) {
    out_ += rng_.Pick(kBadInString);
    return;
  }
  const uint64_t r = rng_.Below(10);
  if (r < 4) {
    // A plain run, long enough to put what follows anywhere in a block.
    const uint64_t n = rng_.Below(41);
    for (uint64_t i = 0; i < n; ++i) {
      // Covers the printable ASCII range, space to "~". A quote would end the string and a
      // backslash would start an escape, so both are replaced.
      char c = static_cast<char>(' ' + rng_.Below(95));
      if (c == '"' || c == '\\') c = 'a';
      out_.push_back(c);
    }
  } else if (r < 7) {
    out_ += rng_.Pick(kEscapes);
  } else if (r < 8) {
    // Any \u escape, in either case.
    constexpr char kHex[] = "0123456789abcdefABCDEF";
    out_ += "\\u";
    // The bound is 22, not the array's size of 23, to keep the terminating NUL out; Pick would
    // include it.
    for (int i = 0; i < 4; ++i) out_.push_back(kHex[rng_.Below(22)]);
  } else {
    out_ += rng_.Pick(kRaw);
  }
}

// May start with zeros, so callers that need a valid integer write a nonzero digit first.
void Generator::Digits(uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out_.push_back(static_cast<char>('0' + rng_.Below(10)));
}

void Generator::Integer() {
  const uint64_t r = rng_.Below(10);
  if (r < 4) {
    // The cast comes before the subtraction, which would wrap in unsigned arithmetic for draws
    // below 1000. The result lies in -1000 to 1000.
    out_ += std::to_string(static_cast<int64_t>(rng_.Below(2001)) - 1000);
  } else if (r < 8) {
    if (rng_.OneIn(2)) out_.push_back('-');
    out_.push_back(static_cast<char>('1' + rng_.Below(9)));
    // With the leading digit this makes 1 to 20 digits; the largest int64 has 19, so some values
    // overflow it.
    Digits(rng_.Below(20));
  } else {
    out_ += rng_.Pick(kIntegers);
  }
}

void Generator::Number() {
  if (Flaw()) return;
  const uint64_t r = rng_.Below(10);
  if (r < 4) {
    Integer();
    return;
  }
  if (r < 6) {
    out_ += rng_.Pick(kNumbers);
    return;
  }
  // Rolls 6 to 9 get here. Each may gain a fraction, and 8 and 9 also gain an exponent; both parts
  // have at least one digit, as JSON demands.
  Integer();
  if (rng_.OneIn(2)) {
    out_.push_back('.');
    Digits(1 + rng_.Below(20));
  }
  if (r >= 8) {
    out_.push_back(rng_.OneIn(2) ? 'e' : 'E');
    const uint64_t sign = rng_.Below(3);
    if (sign > 0) out_.push_back(sign == 1 ? '+' : '-');
    Digits(1 + rng_.Below(4));
  }
}

void Generator::Literal() {
  if (Flaw()) return;
  out_ += rng_.Pick(kLiterals);
}

// Nesting around the peers' limit of 10000 levels, in a data file of its own
// (1 level more) or bare; the embedded document adds 3 more.
void Generator::Deep() {
  // Up to 1000 levels, or beyond the limit, or (rarely, for their cost:
  // seconds each) just below it.
  const uint64_t r = rng_.Below(2000);
  // Of 2000 rolls, 800 give 1 to 40 levels, 600 give 40 to 999, 599 give 10001 to 10003, and a
  // single one gives 9994 to 9999. In that last range, 9996 levels in a wrapped file come to
  // exactly 10000 once embedded.
  const uint64_t count = r < 800    ? 1 + rng_.Below(40)
                         : r < 1400 ? 40 + rng_.Below(960)
                         : r < 1999 ? 10001 + rng_.Below(3)
                                    : 9994 + rng_.Below(6);
  const uint64_t style = rng_.Below(3);  // arrays, objects, both
  const bool wrapped = rng_.OneIn(2);
  const bool spaced = rng_.OneIn(4);
  if (wrapped) out_ += rng_.OneIn(2) ? "{\"x\":" : "{\"UMXService\":\"s\",\"timestamp\":1,\"x\":";
  std::string closers;
  for (uint64_t i = 0; i < count; ++i) {
    const bool object = style == 1 || (style == 2 && rng_.OneIn(2));
    out_ += object ? "{\"a\":" : "[";
    if (spaced) out_.push_back(' ');
    closers.push_back(object ? '}' : ']');
  }
  // Depth 8 rules out another container, so the nesting stays at the count drawn.
  Value(8);
  // Closers were collected in opening order, but the innermost must close first: "{[" collects
  // "}]" and needs "]}".
  std::reverse(closers.begin(), closers.end());
  out_ += closers;
  if (wrapped) out_.push_back('}');
  // One case in eight is cut at a random point, possibly down to nothing.
  if (rng_.OneIn(8)) out_.resize(rng_.Below(out_.size() + 1));
}

void Generator::LongString() {
  // A minimum for the string's body: the loop stops after the piece that reaches it, so the text
  // can run somewhat over.
  const size_t length = rng_.OneIn(4) ? 16 + rng_.Below(100000) : 16 + rng_.Below(3000);
  const bool service = rng_.OneIn(2);
  out_ += service ? "{\"UMXService\":\"" : "{\"timestamp\":1,\"text\":\"";
  const size_t start = out_.size();
  while (out_.size() - start < length) StringPiece();
  out_ += "\"";
  if (rng_.OneIn(3)) {
    // A long number as well.
    out_ += ",\"n\":";
    // A nonzero first digit keeps the number valid, since JSON forbids leading zeros; it has 1 to
    // 5000 digits.
    out_.push_back(static_cast<char>('1' + rng_.Below(9)));
    Digits(rng_.Below(5000));
  }
  out_ += "}";
}

void Generator::Soup() {
  // Can be zero, which gives an empty text.
  const uint64_t n = rng_.Below(40);
  for (uint64_t i = 0; i < n; ++i) {
    if (rng_.OneIn(10)) {
      out_.push_back(static_cast<char>(rng_.Below(256)));
    } else {
      out_.push_back(kJsonBytes[rng_.Below(kJsonBytes.size())]);
    }
  }
}

void Generator::Mutate() {
  const uint64_t n = 1 + rng_.Below(3);
  for (uint64_t i = 0; i < n; ++i) {
    // The position may be one past the end, where inserting is allowed; erasing and replacing
    // check for it. Adding 1 also keeps Below's argument above zero when an earlier edit emptied
    // the text.
    const size_t at = rng_.Below(out_.size() + 1);
    const char byte = rng_.OneIn(2) ? kJsonBytes[rng_.Below(kJsonBytes.size())]
                                    : static_cast<char>(rng_.Below(256));
    switch (rng_.Below(6)) {
      case 0:
        if (at < out_.size()) out_.erase(at, 1);
        break;
      case 1: out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 2:
        if (at < out_.size()) out_[at] = byte;
        break;
      case 3: out_.resize(at); break;
      case 4: {
        const size_t length = std::min<size_t>(rng_.Below(20), out_.size() - at);
        // Repeats up to 19 bytes in place, clipped at the end of the text; substr copies them
        // before the insertion shifts the buffer.
        out_.insert(at, out_.substr(at, length));
        break;
      }
      default: out_.insert(at, rng_.Pick(kBadOutside));
    }
  }
}

}  // namespace jsoncases
