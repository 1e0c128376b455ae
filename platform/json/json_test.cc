/*
 * Checks the JSON reader, validator, string quoter and raw-value indenter against recorded vectors
 * and hand-written cases. Vector rows are parsed by a small separate reader, their base64 fields
 * are decoded, and the results go through helpers that wrap the library calls and return plain
 * strings or structs to compare. Record descriptions hold pointers to target variables, so those
 * variables must outlive the read call. The piecewise writer is compared with the whole rewrite,
 * after the input has been validated, since its bytes are unspecified for malformed text. Byte
 * strings mostly pass through an escaping helper first, so that mismatches can be read in the log.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace json {
namespace {

// ---------------------------------------------------------------------------
// Reading the vector files. They were produced by the peers' encoder, one
// JSON object per line; this small reader takes the handful of shapes they
// use (objects, arrays, strings, booleans, integers) independently of the
// code under test.

struct Value {
  // A JSON null sets nothing, so it looks the same as a default Value. Fields that do not belong
  // to the parsed type keep their defaults, which lets tests read .text or .boolean without
  // checking the type.
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  int64_t number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // A missing key yields one shared empty Value instead of inserting or failing, so chained
  // lookups work on const rows: an absent "error" reads as "" and an absent "files_b64" as an
  // empty list.
  const Value& operator[](const std::string& key) const {
    static const Value kMissing;
    auto it = members.find(key);
    return it == members.end() ? kMissing : it->second;
  }
  // Needed because operator[] cannot tell an absent key from one whose value is null.
  bool Has(const std::string& key) const { return members.count(key) != 0; }
};

// Recursive descent with a single cursor, i_, shared by all the methods. Each method leaves the
// cursor just past what it accepted; after a failure the cursor and the output are partly
// advanced, so the parser is good for one Parse call.
class LineParser {
 public:
  // Keeps a view, not a copy: the line must outlive the parser.
  explicit LineParser(std::string_view s) : s_(s) {}

  bool Parse(Value* v) {
    // ParseValue stops after the first complete value, so the end-of-text test is what rejects a
    // row with trailing characters.
    if (!ParseValue(v)) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  // Newline is not skipped because std::getline has already removed it; '\r' is, so lines ending
  // in CRLF parse as well.
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // On a mismatch the white space before the character is still consumed but the character is not,
  // so the caller can go on to try something else at the same place.
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Encodes one code point as UTF-8 in one to four bytes. U+2028 takes the three-byte branch:
  // 0x2028 >> 12 is 2, giving E2, the middle six bits are 0, giving 80, and the low six are 0x28,
  // giving A8.
  static void PutRune(std::string* out, uint32_t r) {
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
  bool Hex4(uint32_t* r) {
    // Exactly four characters are cut out before conversion, since std::stoul would otherwise run
    // on into hex digits that belong to the text after the escape.
    if (i_ + 4 > s_.size()) return false;
    *r = static_cast<uint32_t>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
    i_ += 4;
    return true;
  }
  // Appends the decoded text to *out without clearing it. Bytes outside escapes are copied as they
  // are, with no UTF-8 check.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      // The escaped character is consumed here, before the loop condition sees it, so \" does not
      // end the string.
      c = s_[i_++];
      switch (c) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
          uint32_t r;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            uint32_t lo;
            if (!Hex4(&lo)) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          }
          PutRune(out, r);
          break;
        }
        // Covers the escapes that stand for themselves: quote, backslash and slash.
        default: out->push_back(c);
      }
    }
    return Eat('"');
  }
  bool ParseValue(Value* v) {
    Space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      v->type = Value::Type::kString;
      return String(&v->text);
    }
    if (c == '{') {
      ++i_;
      v->type = Value::Type::kObject;
      // The empty object has to be caught before the loop, whose body insists on a key.
      if (Eat('}')) return true;
      do {
        std::string key;
        if (!String(&key) || !Eat(':')) return false;
        // The member is created first and filled in place. References into a std::map stay valid,
        // so nested parsing cannot move it.
        if (!ParseValue(&v->members[key])) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++i_;
      v->type = Value::Type::kArray;
      if (Eat(']')) return true;
      do {
        // The recursion grows the child's own list, not this one, so the reference from back()
        // holds until the child is complete.
        v->items.emplace_back();
        if (!ParseValue(&v->items.back())) return false;
      } while (Eat(','));
      return Eat(']');
    }
    // substr shortens the count near the end of the line, so a cut-off literal simply fails to
    // compare equal.
    if (s_.substr(i_, 4) == "true" || s_.substr(i_, 5) == "false") {
      v->type = Value::Type::kBool;
      v->boolean = c == 't';
      i_ += v->boolean ? 4 : 5;
      return true;
    }
    // The type is left at its default, kNull.
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return true;
    }
    size_t used = 0;
    v->type = Value::Type::kNumber;
    // stoll stops at the first character that is no digit and reports the length it used. Only
    // integers fit: "5.0" would be read as 5, and the leftover ".0" would make the surrounding
    // parse fail. Text with no digits at all makes stoll throw.
    v->number = std::stoll(std::string(s_.substr(i_)), &used);
    i_ += used;
    return used > 0;
  }

  std::string_view s_;
  // Index of the next unread byte in s_.
  size_t i_ = 0;
};

// Collects six bits per character and emits a byte whenever eight are available. "TWE=" decodes to
// "Ma": T and W give 12 bits, the top eight are 77 ('M') and four remain; E makes ten, the next
// eight are 97 ('a'), and the last two are dropped.
std::string Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    const int v = value(c);
    // Every character outside the alphabet is skipped, '=' included, so no padding count is
    // needed.
    if (v < 0) continue;  // padding
    // Bytes already emitted stay in the upper bits and are shifted out in time. That is well
    // defined for an unsigned type, and the 0xFF mask below hides them; at most 12 bits are
    // pending at once.
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Go's own outputs, recorded once (tests/vectors/README.md).
std::string VectorDir() { return std::string(AGENT_SOURCE_DIR) + "/tests/vectors/json/"; }

// Reads one vector file, one row per line.
std::vector<Value> LoadVectors(const std::string& name) {
  // A file that cannot be opened gives an empty list, which LOAD_VECTORS turns into a failure in
  // the calling test.
  std::vector<Value> rows;
  std::ifstream in(VectorDir() + name);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Value v;
    LineParser parser(line);
    // A non-fatal check: a line that does not parse fails the test, but its partly filled row is
    // still added and the remaining lines are still read.
    EXPECT_TRUE(parser.Parse(&v)) << name << ": " << line;
    rows.push_back(std::move(v));
  }
  return rows;
}

// The tables are part of the tree: a missing or empty one fails the test.
#define LOAD_VECTORS(rows, name)                     \
  const std::vector<Value> rows = LoadVectors(name); \
  if (rows.empty()) FAIL() << "no rows in " << VectorDir() << name

// Makes control bytes and non-ASCII visible in failure messages.
std::string Visible(std::string_view s) {
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index before the table.
  for (unsigned char c : s) {
    // The backslash is written in hex too, so text that literally contains \x41 cannot be mistaken
    // for an escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(&out, text);
  return out;
}

// The first line gets no indentation, because the value is meant to follow a key already written.
// Later lines get depth extra levels of four spaces: "[1]" at depth 1 has its 1 indented by eight
// spaces and its closing bracket by four.
std::string Indented(std::string_view raw, int depth) {
  std::string out;
  AppendIndentedRaw(&out, raw, depth);
  return out;
}

// ---------------------------------------------------------------------------
// The records the agent reads.

struct TelemetryConf {
  // ReadConf does not clear these first, so whatever the caller put there remains unless the text
  // replaces it.
  std::string opt_in;
  std::string guid;
};

// Reads like the telemetry configuration file; prints the outcome and the
// record as one string.
std::string ReadConf(std::string_view text, TelemetryConf* conf) {
  const Field fields[] = {Field::String("opt-in", &conf->opt_in),
                          Field::String("guid", &conf->guid)};
  // The full name appears in errors about the top-level value ("Go value of type
  // main.TelemetryConf"), while errors about a field use the part after the dot
  // ("TelemetryConf.opt-in").
  const Record record{"main.TelemetryConf", fields};
  return ReadRecord(text, record).ToString();
}

struct DataFileCheck {
  std::string service;
  int64_t timestamp = 0;
  base::Status status;
};

// The fields point into the local result, which is filled even when the status is a type error.
// Callers that care must look at status before using service or timestamp.
DataFileCheck CheckDataFile(std::string_view text) {
  DataFileCheck out;
  const Field fields[] = {Field::String("UMXService", &out.service),
                          Field::Int64("timestamp", &out.timestamp)};
  const Record record{"main.TelemetryInfoFormat", fields};
  out.status = ReadRecord(text, record);
  return out;
}

// Reads like the IPC configuration file: "<status>|<port>".
std::string ReadPort(std::string_view text) {
  std::string port;
  // The inner record is declared first because the outer field refers to it by address; both must
  // live until ReadRecord returns. The port is appended to the status whether or not the read
  // succeeded, so the tests also see what was stored before or after an error.
  const Field spec_fields[] = {Field::String("agtport", &port)};
  const Record spec{"main.AgtSpecInfo", spec_fields};
  const Field fields[] = {Field::Object("Asi", &spec)};
  const Record pel{"main.AgtPelInfo", fields};
  return ReadRecord(text, pel).ToString() + "|" + port;
}

// Reads like the registration answer: "<status>|<opt-in>".
std::string ReadAnswer(std::string_view text) {
  std::string opt_in;
  const Field fields[] = {Field::String("opt-in", &opt_in)};
  const Record record{"model.RegisterAgentResp", fields};
  return ReadRecord(text, record).ToString() + "|" + opt_in;
}

// ---------------------------------------------------------------------------
// Vectors

TEST(JsonVectorTest, ConfigurationFileWrittenForm) {
  LOAD_VECTORS(rows, "conf_write.jsonl");
  for (const Value& row : rows) {
    // The object frame is written by hand with one-space indentation; what is under test is the
    // quoting of the two values. Inputs are base64 in the vectors because they may hold bytes that
    // are not valid UTF-8.
    std::string out = "{\n \"opt-in\": ";
    AppendQuoted(&out, Base64Decode(row["opt_in_b64"].text));
    out += ",\n \"guid\": ";
    AppendQuoted(&out, Base64Decode(row["guid_b64"].text));
    out += "\n}";
    EXPECT_EQ(Visible(out), Visible(Base64Decode(row["output_b64"].text))) << row["name"].text;
  }
}

TEST(JsonVectorTest, ConfigurationFileReadsBackWhatWasWritten) {
  LOAD_VECTORS(rows, "conf_write.jsonl");
  for (const Value& row : rows) {
    const std::string opt_in = Base64Decode(row["opt_in_b64"].text);
    TelemetryConf conf;
    ASSERT_EQ(ReadConf(Base64Decode(row["output_b64"].text), &conf), "OK") << row["name"].text;
    // What was valid UTF-8 comes back unchanged.
    if (Quoted(opt_in).find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(Visible(conf.opt_in), Visible(opt_in)) << row["name"].text;
    }
  }
}

// Expands a compact description of nested input: head, then count copies of open, count copies of
// close, then tail. With open "[", close "]" and count 3 the middle is "[[[]]]".
std::string GeneratedInput(const Value& gen) {
  std::string out = gen["head"].text;
  for (int64_t i = 0; i < gen["count"].number; ++i) out += gen["open"].text;
  for (int64_t i = 0; i < gen["count"].number; ++i) out += gen["close"].text;
  return out + gen["tail"].text;
}

TEST(JsonVectorTest, DataFileCheck) {
  LOAD_VECTORS(rows, "datafile_check.jsonl");
  for (const Value& row : rows) {
    // Deeply nested rows are stored as a recipe rather than as bytes; the others carry their input
    // directly.
    const std::string input = row.Has("input_generated") ? GeneratedInput(row["input_generated"])
                                                         : Base64Decode(row["input_b64"].text);
    const DataFileCheck check = CheckDataFile(input);
    EXPECT_EQ(check.status.ok(), row["accepted"].boolean) << row["name"].text;
    // Accepted rows need no "error" key, since a missing member reads as the empty text that an OK
    // status carries.
    EXPECT_EQ(check.status.message(), row["error"].text) << row["name"].text;
    // Validate looks at syntax alone. It must therefore pass both accepted rows and rows refused
    // for a type mismatch, whose messages start with "json: "; syntax errors have no such prefix.
    EXPECT_EQ(Validate(input).ok(),
              row["accepted"].boolean || check.status.message().starts_with("json: "))
        << row["name"].text;
  }
}

// Builds the collected document the way the collection does.
std::string BuildDocument(const std::string& guid, const std::string& timestamp,
                          const std::vector<std::string>& accepted) {
  // The document's own frame is spelled out with four spaces per level, and only the two strings
  // and the raw contents go through the library.
  std::string doc = "{\n    \"ServerGUID\": ";
  AppendQuoted(&doc, guid);
  doc += ",\n    \"Timestamp\": ";
  AppendQuoted(&doc, timestamp);
  doc += ",\n    \"Telemetry\": ";
  // An empty list is written as null, not as [].
  if (accepted.empty()) {
    doc += "null";
  } else {
    doc += "[";
    for (size_t i = 0; i < accepted.size(); ++i) {
      doc += i == 0 ? "\n        {" : ",\n        {";
      doc += "\n            \"ServiceTelemetryInfo\": ";
      // Depth 3 counts the levels around the content: the document object, the Telemetry array and
      // the element object. Its inner lines thus start at 16 spaces and its closing bracket lines
      // up with the key at 12.
      AppendIndentedRaw(&doc, accepted[i], 3);
      doc += "\n        }";
    }
    doc += "\n    ]";
  }
  doc += "\n}";
  return doc;
}

TEST(JsonVectorTest, CollectedDocument) {
  LOAD_VECTORS(rows, "document.jsonl");
  for (const Value& row : rows) {
    std::vector<std::string> accepted;
    for (size_t i = 0; i < row["files_b64"].items.size(); ++i) {
      const std::string content = Base64Decode(row["files_b64"].items[i].text);
      // Refused files are left out and do not stop the collection, so the order of the accepted
      // contents is the order of the row's files.
      const bool ok = CheckDataFile(content).status.ok();
      EXPECT_EQ(ok, row["accepted"].items[i].boolean) << row["name"].text << " file " << i;
      if (ok) accepted.push_back(content);
    }
    const std::string doc = BuildDocument(row["guid"].text, row["timestamp"].text, accepted);
    EXPECT_EQ(Visible(doc), Visible(Base64Decode(row["document_b64"].text))) << row["name"].text;
    const std::string telemetry = Base64Decode(row["telemetry_b64"].text);
    // The recorded Telemetry part has to occur byte for byte in the whole document, which also
    // pins its indentation.
    EXPECT_NE(doc.find(telemetry), std::string::npos) << row["name"].text;
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriteTest, Escapes) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"", R"("")"},
      {"plain text 123 /~", R"("plain text 123 /~")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string_view("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // cut short
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // cut short
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // no such lead byte
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"a\x80z", R"("a\ufffdz")"},                            // stray continuation
  };
  for (const auto& c : kCases) EXPECT_EQ(Quoted(c.in), c.out) << Visible(c.in);
}

// ---------------------------------------------------------------------------
// Raw-value rewrite

TEST(JsonIndentTest, Shapes) {
  // Empty containers close on the same line, even with white space inside them. Brackets, commas
  // and colons within strings must not affect the layout. In contrast to AppendQuoted, invalid
  // UTF-8 bytes are kept as they are; '<' and U+2029 are still escaped, while the incomplete E2 80
  // before the closing quote is copied.
  const struct {
    std::string_view raw;
    int depth;
    std::string_view out;
  } kCases[] = {
      {"null", 0, "null"},
      {" 12.5e-3 ", 2, "12.5e-3"},
      {"\"x\"", 0, "\"x\""},
      {"{}", 1, "{}"},
      {"[ ]", 1, "[]"},
      {"{ \"a\" : [ ] , \"b\":{ }}", 0, "{\n    \"a\": [],\n    \"b\": {}\n}"},
      {"[1,[true,false]]", 1,
       "[\n        1,\n        [\n            true,\n            false\n        ]\n    ]"},
      {R"({"k":"a\"}{,:[]"})", 0, "{\n    \"k\": \"a\\\"}{,:[]\"\n}"},
      {"[\"\xff<\xe2\x80\xa9\xe2\x80\"]", 0, "[\n    \"\xff\\u003c\\u2029\xe2\x80\"\n]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Visible(Indented(c.raw, c.depth)), Visible(c.out)) << Visible(c.raw);
  }
}

TEST(JsonIndentTest, AppendsAfterExistingText) {
  // The long prefix shows that the function appends rather than overwrites, including when the
  // string has to grow. The 14 bytes are 2 for the brace and newline, 4 spaces, 6 for the member,
  // and 2 for the last newline and brace.
  std::string out(100000, 'x');
  AppendIndentedRaw(&out, "{\"a\":1}", 0);
  EXPECT_EQ(out.size(), 100000 + 14u);
  EXPECT_EQ(out.substr(100000), "{\n    \"a\": 1\n}");
}

TEST(JsonIndentTest, DeepNesting) {
  constexpr int kLevels = 300;
  const std::string raw = std::string(kLevels, '[') + std::string(kLevels, ']');
  const std::string out = Indented(raw, 0);
  // Every bracket but the outer two and the innermost pair starts a line.
  size_t expected = 2 * kLevels;
  // A line break before a bracket at depth d costs one newline and 4 * d spaces. Opening brackets
  // have one at depths 1 to 299, closing ones at 298 down to 0; the innermost pair stays together.
  // With three levels the sum is 6 + 5 + 9 + 1 + 5 = 26 bytes.
  for (int d = 1; d < kLevels; ++d) expected += 1 + 4 * d;      // opening
  for (int d = 0; d < kLevels - 1; ++d) expected += 1 + 4 * d;  // closing
  EXPECT_EQ(out.size(), expected);
  EXPECT_NE(out.find("[]"), std::string::npos);
  EXPECT_TRUE(Validate(out).ok());
}

// The rewrite in pieces of any size joins up to the whole one, and the
// check measures its length in the same pass, for every well-formed input
// the vectors and the shapes above hold (escapes, U+2028/9, deep nesting,
// empty containers, white space everywhere). (The vectors' generated
// 10,000-level inputs rewrite to hundreds of MiB: the benchmark's.)
TEST(JsonIndentTest, PiecesAndMeasureMatchTheWholeRewrite) {
  std::vector<std::string> inputs = {
      "null",
      " 12.5e-3 ",
      "{ \"a\" : [ ] , \"b\":{ }}",
      "[1,[true,false]]",
      R"({"k":"a\"}{,:[]"})",
      "[\"\xff<\xe2\x80\xa9\xe2\x80\"]",
      "\"\xe2\x80\xa8\xe2\"",
      std::string(300, '[') + std::string(300, ']'),
      "{\n  \"UMXService\": \"a <b> & c\",\n  \"n\": [ 1 , 2 , {\"x\": \"\\u0041\\\"\"} ]\n}\n"};
  // Runs of every length up to three blocks, with a byte that ends them at
  // every place: strings and numbers are copied in blocks of 16.
  {
    std::string runs = "[";
    for (size_t len = 0; len <= 48; ++len) {
      // '<', '&' and U+2028 each turn into a six-byte escape, so the output outgrows the input at
      // that point; the two-character escape \n is already legal and is copied.
      for (const char* stop : {"<", "\\n", "\xe2\x80\xa8", "&"}) {
        // The stop is placed at every fifth position from 0, so its offset against the 16-byte
        // blocks varies: for length 48 it lands at 0, 5, 10 and so on up to 45.
        for (size_t at = 0; at <= len; at += 5) {
          runs += "\"" + std::string(at, 'a') + stop + std::string(len - at, 'b') + "\",";
        }
      }
      // One more digit than len keeps the number valid at len 0, where "-0." with nothing after it
      // would be a syntax error. The fraction and exponent bring the sign, point, 'e' and '+' into
      // the run.
      runs += std::string(len + 1, '7') + ",-0." + std::string(len + 1, '3') + "e+1,";
    }
    // Every item so far ended in a comma, so an empty string closes the list properly.
    runs += "\"\"]";
    inputs.push_back(runs);
  }
  for (const char* file : {"datafile_check.jsonl", "document.jsonl"}) {
    LOAD_VECTORS(rows, file);
    for (const Value& row : rows) {
      // Rows described by "input_generated" have no such key and are left out. Rows without
      // "files_b64" give an empty list, so the inner loop does nothing for them.
      if (row.Has("input_b64")) inputs.push_back(Base64Decode(row["input_b64"].text));
      for (const Value& f : row["files_b64"].items) inputs.push_back(Base64Decode(f.text));
    }
  }
  // Null targets ask for the type check without storing anything.
  const Field fields[] = {Field::String("UMXService", nullptr), Field::Int64("timestamp", nullptr)};
  const Record format{"main.TelemetryInfoFormat", fields};
  size_t checked = 0;
  for (const std::string& raw : inputs) {
    // Malformed inputs are dropped because the rewrite promises no particular bytes for them. The
    // counter makes sure that enough inputs survive for the test to mean something.
    if (!Validate(raw).ok()) continue;
    ++checked;
    for (int depth : {0, 3}) {
      SCOPED_TRACE(Visible(raw.substr(0, 80)) + " at depth " + std::to_string(depth));
      const std::string whole = Indented(raw, depth);
      size_t measured = 0;
      const base::Status s = ReadRecordMeasured(raw, format, depth, &measured);
      EXPECT_EQ(s.message(), ReadRecord(raw, format).message());
      // Several inputs, such as the bare arrays, do not fit the record and give a type error; the
      // measured length must be right for those as well.
      EXPECT_EQ(measured, whole.size());
      // The sizes include single bytes, which split every escape and line break, values on both
      // sides of 48, which is three copy blocks, and one larger than many whole outputs.
      for (size_t piece : {1, 2, 3, 5, 7, 47, 48, 49, 64, 97, 4096}) {
        IndentedRawWriter writer(raw, depth);
        std::string joined;
        std::string buf(piece, '\0');
        while (!writer.done()) {
          const size_t n = writer.Fill(buf.data(), piece);
          // A short count is allowed only on the last call, so a caller can treat a full buffer as
          // "more may follow". The last piece may also be exactly full.
          ASSERT_TRUE(n == piece || writer.done()) << "piece " << piece;
          joined.append(buf, 0, n);
        }
        // Asking again after the end must give nothing and do no harm to the result.
        EXPECT_EQ(writer.Fill(buf.data(), piece), 0u);
        // Compared with == inside EXPECT_TRUE, so a mismatch names the piece size without printing
        // two very long texts.
        EXPECT_TRUE(joined == whole) << "piece " << piece;
      }
    }
  }
  EXPECT_GT(checked, 20u);
}

// Malformed input gives unspecified bytes, but never more than the room:
// stray commas and closers right after an opening bracket, deep enough
// that a line break fills most of the room.
TEST(JsonIndentTest, PiecesOfMalformedInputStayInTheirRoom) {
  // At 40 levels a line break is one newline and 160 spaces, far more than any token in these
  // inputs.
  const std::string deep(40, '[');
  const std::string inputs[] = {"[,",     "{,,,",   deep + ",,,", deep + ",]", deep + ":,\"\\",
                                "]]],[,", "[\"abc", "{\"a\":,}"};
  constexpr char kGuard = '\x5a';
  for (const std::string& raw : inputs) {
    for (size_t piece = 1; piece < 600; ++piece) {
      SCOPED_TRACE(raw + " in pieces of " + std::to_string(piece));
      IndentedRawWriter writer(raw, 0);
      // The writer is told about piece bytes, but the buffer has 1024 more behind them, so an
      // overrun lands in memory the test owns and can inspect.
      std::string buf(piece + 1024, kGuard);
      for (int calls = 0; !writer.done(); ++calls) {
        // Ends the test if the writer stops making progress on broken nesting, instead of looping
        // forever.
        ASSERT_LT(calls, 100000);
        // Refilled before every call so that each call is judged by itself. The guard byte occurs
        // in none of the inputs, so anything else found from index piece on was written past the
        // room.
        std::fill(buf.begin(), buf.end(), kGuard);
        ASSERT_LE(writer.Fill(buf.data(), piece), piece);
        ASSERT_EQ(buf.find_first_not_of(kGuard, piece), std::string::npos);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Telemetry configuration file

TEST(JsonConfReadTest, ReadingRules) {
  // Two kinds of failure behave differently. A type mismatch skips that one value, reading goes
  // on, and the first such error is reported at the end, so {"opt-in":5,"guid":"g"} still stores
  // "g". A syntax error anywhere leaves both fields empty. With repeated keys the last string
  // wins, but a later null changes nothing.
  const struct {
    std::string_view text;
    std::string_view status;  // "OK" or the error text
    std::string_view opt_in, guid;
  } kCases[] = {
      {R"({"opt-in":"no"})", "OK", "no", ""},
      {R"({"OPT-IN":"yes","GUID":"g"})", "OK", "yes", "g"},
      {R"({"Opt-In":"yes","gUiD":"g"})", "OK", "yes", "g"},
      {R"({"opt-in":"no","guid":"g","extra":{"a":[1,2,{"b":null}]}})", "OK", "no", "g"},
      {"", "unexpected end of JSON input", "", ""},
      {R"({"opt-in":5,"guid":"g"})",
       "json: cannot unmarshal number into Go struct field TelemetryConf.opt-in of type string", "",
       "g"},
      {R"({"guid":"g","opt-in":{"x":1}})",
       "json: cannot unmarshal object into Go struct field TelemetryConf.opt-in of type string", "",
       "g"},
      {R"({"opt-in":"a","guid":["x"],"opt-in":true})",
       "json: cannot unmarshal array into Go struct field TelemetryConf.guid of type string", "a",
       ""},
      {"null", "OK", "", ""},
      {" \n null \t", "OK", "", ""},
      {R"({"opt-in":"no","opt-in":"yes"})", "OK", "yes", ""},
      {R"({"opt-in":"no","OPT-IN":null})", "OK", "no", ""},
      {R"({"opt-in":"a\u003cb"})", "OK", "a<b", ""},
      {R"({"opt\u002din":"x"})", "OK", "x", ""},
      {R"(["no"])", "json: cannot unmarshal array into Go value of type main.TelemetryConf", "",
       ""},
      {R"("no")", "json: cannot unmarshal string into Go value of type main.TelemetryConf", "", ""},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value", "", ""},
      {R"({"opt-in":"no"} {})", "invalid character '{' after top-level value", "", ""},
      {R"({"opt-in":"no","guid":)", "unexpected end of JSON input", "", ""},
      {R"({"opt-in":"no","guid":"g",})",
       "invalid character '}' looking for beginning of object key string", "", ""},
      {R"({"opt-in":"no" "guid":"g"})", "invalid character '\"' after object key:value pair", "",
       ""},
      {R"({'opt-in':"no"})", "invalid character '\\'' looking for beginning of object key string",
       "", ""},
  };
  for (const auto& c : kCases) {
    // A fresh record per case, so an empty expected field means that nothing was stored.
    TelemetryConf conf;
    EXPECT_EQ(ReadConf(c.text, &conf), c.status) << Visible(c.text);
    EXPECT_EQ(conf.opt_in, c.opt_in) << Visible(c.text);
    EXPECT_EQ(conf.guid, c.guid) << Visible(c.text);
  }
}

TEST(JsonConfReadTest, NullAndMissingKeysLeaveFieldsAsTheyWere) {
  // Starts from non-empty values, since with empty ones a field that was cleared would look the
  // same as one left alone.
  TelemetryConf conf{"old-opt-in", "old-guid"};
  EXPECT_EQ(ReadConf(R"({"opt-in":null})", &conf), "OK");
  EXPECT_EQ(conf.opt_in, "old-opt-in");
  EXPECT_EQ(conf.guid, "old-guid");
  EXPECT_EQ(ReadConf("null", &conf), "OK");
  EXPECT_EQ(conf.opt_in, "old-opt-in");
}

TEST(JsonConfReadTest, MalformedTextFillsNothing) {
  TelemetryConf conf{"old", "old"};
  // Both members are complete before the stray x, so this holds only if the whole text is checked
  // before anything is stored.
  EXPECT_EQ(ReadConf(R"({"opt-in":"new","guid":"new"} x)", &conf),
            "invalid character 'x' after top-level value");
  EXPECT_EQ(conf.opt_in, "old");
  EXPECT_EQ(conf.guid, "old");
}

TEST(JsonConfReadTest, DecodedStrings) {
  const struct {
    std::string_view text, value;
  } kCases[] = {
      {R"({"guid":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"guid":"\u00e9\u65e5\ud83d\ude00"})", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {R"({"guid":"\ud800x"})", "\xef\xbf\xbdx"},                  // lone high half
      {R"({"guid":"\udc00\ud800"})", "\xef\xbf\xbd\xef\xbf\xbd"},  // halves reversed
      {R"({"guid":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A"},  // not a low half
      {"{\"guid\":\"a\xff\xed\xa0\x80z\"}", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"{\"guid\":\"\xef\xbf\xbd\"}", "\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    TelemetryConf conf;
    EXPECT_EQ(ReadConf(c.text, &conf), "OK") << Visible(c.text);
    EXPECT_EQ(Visible(conf.guid), Visible(c.value)) << Visible(c.text);
  }
}

TEST(JsonConfReadTest, KeyFolding) {
  // Case is ignored but nothing else is: a trailing space, an underscore, an accented letter or
  // the look-alike hyphen U+2010 makes a different key. Unknown keys are no error, so the status
  // is OK for each case.
  const struct {
    std::string_view key;
    bool matches;
  } kCases[] = {
      {"guid", true},    {"GUID", true},   {"gu\\u0069d", true},
      {"guid ", false},  {"gui", false},   {"g\xc3\xbcid", false},
      {"opt_in", false}, {"OPT-IN", true}, {"opt\xe2\x80\x90in", false},
  };
  for (const auto& c : kCases) {
    TelemetryConf conf;
    const std::string text = "{\"" + std::string(c.key) + "\":\"v\"}";
    EXPECT_EQ(ReadConf(text, &conf), "OK") << Visible(c.key);
    EXPECT_EQ(conf.guid == "v" || conf.opt_in == "v", c.matches) << Visible(c.key);
  }
}

TEST(JsonConfReadTest, KelvinSignAndLongS) {
  std::string kind, size;
  const Field fields[] = {Field::String("kind", &kind), Field::String("Size", &size)};
  const Record record{"main.T", fields};
  // U+212A folds to k and U+017F to s, although neither is ASCII. The first text has them as raw
  // UTF-8 and the second as escapes, with new values so that the second read is seen to take
  // effect.
  ASSERT_TRUE(ReadRecord("{\"\xe2\x84\xaaind\":\"a\",\"\xc5\xbfIZE\":\"b\"}", record).ok());
  EXPECT_EQ(kind, "a");
  EXPECT_EQ(size, "b");
  ASSERT_TRUE(ReadRecord(R"({"\u212aIND":"c","\u017fize":"d"})", record).ok());
  EXPECT_EQ(kind, "c");
  EXPECT_EQ(size, "d");
}

TEST(JsonConfReadTest, ExactMatchIsPreferred) {
  std::string lower, upper;
  const Field fields[] = {Field::String("key", &lower), Field::String("KEY", &upper)};
  const Record record{"main.T", fields};
  // "KEY" folds to the first declared field as well; without preferring the exact name it would be
  // stored in lower, and upper would stay empty.
  ASSERT_TRUE(ReadRecord(R"({"KEY":"u","Key":"x"})", record).ok());
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "x");  // no exact match: the first declared field that folds
}

TEST(JsonConfReadTest, PresentFlag) {
  std::string a, b;
  bool a_present = false, b_present = false;
  Field fields[] = {Field::String("a", &a), Field::String("b", &b)};
  // The flag separates a value that was given, even an empty one, from null. Here "a" is empty but
  // present, and "b" is null and keeps its false.
  fields[0].present = &a_present;
  fields[1].present = &b_present;
  const Record record{"main.T", fields};
  ASSERT_TRUE(ReadRecord(R"({"a":"","b":null})", record).ok());
  EXPECT_TRUE(a_present);
  EXPECT_FALSE(b_present);
}

// Booleans, and objects told apart from null by their presence flag.
TEST(JsonConfReadTest, BoolsAndNullableObjects) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
    bool inner_present;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ok":true,"inner":{}})", true, true, true, ""},
      {R"({"OK":false,"inner":null})", true, false, false, ""},
      {R"({"ok":null})", true, true, false, ""},  // null leaves the field as it was
      {R"({"ok":"yes"})", false, true, false,
       "json: cannot unmarshal string into Go struct field T.ok of type bool"},
      {R"({"ok":1})", false, true, false,
       "json: cannot unmarshal number into Go struct field T.ok of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as true so that three outcomes can be told apart: false was read, null kept the old
    // value, or a type error stored nothing.
    bool value = true;
    bool inner_present = false;
    std::string x;
    const Field inner_fields[] = {Field::String("x", &x)};
    const Record inner{"main.Inner", inner_fields};
    const Field fields[] = {Field::Bool("ok", &value),
                            Field::Object("inner", &inner, &inner_present)};
    base::Status s = ReadRecord(c.text, Record{"main.T", fields});
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    if (!c.ok) {
      EXPECT_EQ(s.message(), c.error);
    }
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(inner_present, c.inner_present);
  }
}

// ---------------------------------------------------------------------------
// IPC configuration file

TEST(JsonIpcReadTest, AgentPort) {
  // A second "Asi" is merged into the same target, so a port read from the first stays when the
  // second has none. In nested errors the struct name is the inner one while the path starts at
  // the top: AgtSpecInfo.Asi.agtport. After a mismatch the reader still takes the port from a
  // later "ASI".
  const struct {
    std::string_view text, result;
  } kCases[] = {
      {R"({"Asi":{"agtport":"9000"}})", "OK|9000"},
      {R"({"asi":{"agtport":"9000"}})", "OK|9000"},
      {R"({"ASI":{"AGTPORT":"9000"}})", "OK|9000"},
      {R"({"Asi":{},"other":1})", "OK|"},
      {R"({"agtport":"9000"})", "OK|"},
      {R"({"Asi":null})", "OK|"},
      {R"({"Asi":{"agtport":"1"},"Asi":{"x":2}})", "OK|1"},
      {R"({"Asi":{"agtport":9000}})",
       "json: cannot unmarshal number into Go struct field AgtSpecInfo.Asi.agtport of type "
       "string|"},
      {R"({"Asi":"9000"})",
       "json: cannot unmarshal string into Go struct field AgtPelInfo.Asi of type "
       "main.AgtSpecInfo|"},
      {R"({"Asi":[],"ASI":{"agtport":"7"}})",
       "json: cannot unmarshal array into Go struct field AgtPelInfo.Asi of type "
       "main.AgtSpecInfo|7"},
      {R"({"Asi":{"agtport":"9000")", "unexpected end of JSON input|"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ReadPort(c.text), c.result) << c.text;
}

// ---------------------------------------------------------------------------
// Registration answer

TEST(JsonAnswerReadTest, OptIn) {
  // The part after the bar is what was stored, so it is empty for null, for a missing key and for
  // every error here. White space around the object and unknown keys are accepted.
  const struct {
    std::string_view text, result;
  } kCases[] = {
      {R"({"opt-in":"yes"})", "OK|yes"},
      {R"({})", "OK|"},
      {R"({"OPT-IN":"no"})", "OK|no"},
      {R"( {"opt-in":null,"status":"registered"} )", "OK|"},
      {"null", "OK|"},
      {"", "unexpected end of JSON input|"},
      {R"({"opt-in":1})",
       "json: cannot unmarshal number into Go struct field RegisterAgentResp.opt-in of type "
       "string|"},
      {R"([{"opt-in":"yes"}])",
       "json: cannot unmarshal array into Go value of type model.RegisterAgentResp|"},
      {"<html>", "invalid character '<' looking for beginning of value|"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ReadAnswer(c.text), c.result) << c.text;
}

// ---------------------------------------------------------------------------
// Syntax errors, as the peers' decoder words them.

TEST(JsonSyntaxTest, ErrorTexts) {
  const struct {
    std::string_view text, error;
  } kCases[] = {
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"[01]", "invalid character '1' after array element"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x0b", "invalid character '\\v' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\"", "unexpected end of JSON input"},
      {"1 x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Validate(c.text).ToString(), c.error) << Visible(c.text);
    // The record reader must give the same wording as the plain syntax check, with no type error
    // taking its place even where the text also has the wrong shape.
    EXPECT_EQ(CheckDataFile(c.text).status.ToString(), c.error) << Visible(c.text);
  }
}

TEST(JsonSyntaxTest, NestingLimitCountsObjectsAndArrays) {
  // 5000 arrays around 5000 objects make exactly 10000 levels, which is accepted. One more array
  // outside pushes the innermost object to level 10001, so the error names '{' and not '['.
  std::string ok(5000, '[');
  for (int i = 0; i < 5000; ++i) ok += "{\"a\":";
  ok += "1";
  for (int i = 0; i < 5000; ++i) ok += "}";
  ok += std::string(5000, ']');
  EXPECT_TRUE(Validate(ok).ok());
  const std::string deep = "[" + ok + "]";
  EXPECT_EQ(Validate(deep).ToString(), "invalid character '{' exceeded max depth");
}

// A content the format check accepts but that the document, 3 levels around
// it, would nest beyond the 10000 levels the peers write and read: refused
// with the peers' encoder's error rather than failing every collection.
TEST(JsonSyntaxTest, MeasuredCheckRefusesWhatTheDocumentCannotHold) {
  const Field fields[] = {Field::String("UMXService", nullptr), Field::Int64("timestamp", nullptr)};
  const Record record{"main.TelemetryInfoFormat", fields};
  // Builds text with exactly the given number of levels: the outer object is the first, hence the
  // loops starting at 1.
  auto nested = [](int levels, std::string_view open, std::string_view close) {
    std::string out = "{\"x\":";
    for (int i = 1; i < levels; ++i) out += open;
    out += "1";
    for (int i = 1; i < levels; ++i) out += close;
    return out + "}";
  };
  // The limit applies to the content's levels plus depth: 9997 + 3 is 10000 and passes, 9998 + 3
  // is 10001 and is refused, naming the bracket that goes one too deep.
  const struct {
    std::string text;
    int depth;
    std::string want;  // "" for OK
  } kCases[] = {
      {nested(9997, "[", "]"), 3, ""},
      {nested(9998, "[", "]"), 3, "invalid character '[' exceeded max depth"},
      {nested(9998, "{\"a\":", "}"), 3, "invalid character '{' exceeded max depth"},
      {nested(10000, "[", "]"), 0, ""},
      {nested(10001, "[", "]"), 0, "invalid character '[' exceeded max depth"},
      // The check's own verdict comes first.
      {"[" + nested(9998, "[", "]") + "]", 3,
       "json: cannot unmarshal array into Go value of type main.TelemetryInfoFormat"},
  };
  for (const auto& c : kCases) {
    size_t measured = 0;
    EXPECT_EQ(ReadRecordMeasured(c.text, record, c.depth, &measured).message(), c.want)
        << c.text.size() << " bytes at depth " << c.depth;
    // The length stays 0 when the nesting is refused, but is set both on success and together with
    // a type error.
    EXPECT_EQ(measured > 0, !c.want.starts_with("invalid"));
    // The plain check (the peers' decoder) takes them all.
    if (c.depth == 3 && c.want.starts_with("invalid")) {
      // Without the surrounding levels 9998 is within the limit. The 10001-level case at depth 0
      // is left out since the plain check refuses it too.
      EXPECT_TRUE(ReadRecord(c.text, record).ok());
    }
  }
}

TEST(JsonSyntaxTest, TypeErrorsComeAfterSyntax) {
  // The first type error is reported only when the whole text is well formed.
  EXPECT_EQ(CheckDataFile(R"({"timestamp":"x","UMXService":1})").status.ToString(),
            "json: cannot unmarshal string into Go struct field TelemetryInfoFormat.timestamp of "
            "type int64");
  // The same mismatch as above, but the text is cut off, so the syntax error is reported in its
  // place.
  EXPECT_EQ(CheckDataFile(R"({"timestamp":"x",)").status.ToString(),
            "unexpected end of JSON input");
}

TEST(JsonSyntaxTest, TypeCheckWithoutTargets) {
  const Field fields[] = {Field::String("UMXService", nullptr), Field::Int64("timestamp", nullptr)};
  const Record record{"main.TelemetryInfoFormat", fields};
  EXPECT_TRUE(ReadRecord(R"({"UMXService":"a","timestamp":5})", record).ok());
  // An integer field refuses 5.0 even though its value is whole, and the message quotes the number
  // as written. Having no target does not relax the check.
  EXPECT_EQ(ReadRecord(R"({"timestamp":5.0})", record).ToString(),
            "json: cannot unmarshal number 5.0 into Go struct field TelemetryInfoFormat.timestamp "
            "of type int64");
}

}  // namespace
}  // namespace json
