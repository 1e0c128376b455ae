#ifndef PLATFORM_JSON_JSON_H_
#define PLATFORM_JSON_JSON_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/status.h"

// The agent's JSON codec. It reads and writes JSON byte for byte the way the
// rest of the telemetry system (written in Go, encoding/json) does: the same
// escapes on output, the same key matching, null handling and error texts on
// input. Nothing here allocates per token; all functions are thread-safe.
namespace json {

// ---------------------------------------------------------------------------
// Writing

// Appends `text` as a JSON string literal (with the quotes) to `out`:
// `"` and `\` are backslash-escaped; line feed, carriage return and tab are
// written as \n \r \t; every other byte below 0x20 as \u00xx (lowercase hex);
// `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of a valid UTF-8 sequence as \ufffd.
// Everything else (0x7F, `/`, valid non-ASCII) is copied as it is.
void AppendQuoted(std::string* out, std::string_view text);

// ---------------------------------------------------------------------------
// Reading small records
//
// A record is described by a table of fields, each naming its JSON key, its
// kind and where a decoded value goes. Example:
//
//   std::string opt_in, guid;
//   const json::Field fields[] = {json::Field::String("opt-in", &opt_in),
//                                 json::Field::String("guid", &guid)};
//   const json::Record conf{"main.TelemetryConf", fields};
//   base::Status s = json::ReadRecord(text, conf);

enum class Kind {
  kString,  // a JSON string (or null)
  kInt64,   // a JSON integer that fits in int64, no fraction or exponent
  kObject,  // a JSON object decoded with the nested record's table
  kBool,    // true or false
};

struct Record;

struct Field {
  // The declared JSON key. REQUIRES: ASCII only.
  std::string_view key;
  Kind kind = Kind::kString;
  // Where the value goes. A null target type-checks the value without
  // keeping it (e.g. a format check that only needs the verdict).
  std::string* string_value = nullptr;  // kString
  int64_t* int_value = nullptr;         // kInt64
  const Record* record = nullptr;       // kObject: REQUIRES non-null
  // Optional: set to true when a value was stored into this field (a
  // non-null value of the right type; for kObject, an object, also an
  // empty one). Never set back to false.
  bool* present = nullptr;
  bool* bool_value = nullptr;  // kBool

  static Field String(std::string_view key, std::string* target) {
    return Field{key, Kind::kString, target, nullptr, nullptr, nullptr, nullptr};
  }
  static Field Int64(std::string_view key, int64_t* target) {
    return Field{key, Kind::kInt64, nullptr, target, nullptr, nullptr, nullptr};
  }
  static Field Object(std::string_view key, const Record* nested, bool* present = nullptr) {
    return Field{key, Kind::kObject, nullptr, nullptr, nested, present, nullptr};
  }
  static Field Bool(std::string_view key, bool* target) {
    return Field{key, Kind::kBool, nullptr, nullptr, nullptr, nullptr, target};
  }
};

struct Record {
  // The record's type as the system's error texts name it, package included:
  // "main.TelemetryInfoFormat". The part after the last '.' names the struct
  // in member errors ("Go struct field TelemetryInfoFormat.timestamp ...").
  std::string_view go_type;
  std::span<const Field> fields;
};

// Decodes `text` (one JSON value) into the targets of `record`:
//  - the value must be an object or null (null stores nothing), optionally
//    surrounded by blanks, tabs, CRs and LFs; anything after it fails;
//  - keys are matched to the declared keys ignoring ASCII letter case (an
//    exact match is preferred; U+017F and U+212A also stand for s and k);
//    members with unknown keys are skipped whatever well-formed value they
//    hold;
//  - a repeated key: every occurrence is checked, the last value stored wins;
//  - null leaves a field as it was;
//  - a value of the wrong type is not stored and the read fails with
//    "json: cannot unmarshal <what> into Go struct field <Struct>.<key path>
//    of type <type>" (or "... into Go value of type <go_type>" for the whole
//    value), but all other members are still stored; the first such error is
//    returned;
//  - text that is not well-formed JSON (including nesting deeper than 10000)
//    stores nothing and fails with the syntax error ("unexpected end of JSON
//    input", "invalid character 'x' looking for beginning of value", ...).
// Decoded strings get escapes resolved; invalid UTF-8 bytes and unpaired
// surrogate escapes become U+FFFD. Only targets of decoded fields are
// written.
base::Status ReadRecord(std::string_view text, const Record& record);

// Checks that `text` is exactly one well-formed JSON value with optional
// white space around it. Returns the same syntax errors as ReadRecord.
base::Status Validate(std::string_view text);

// ReadRecord, which also measures the rewrite in the same pass: when `text`
// is well-formed (the result is OK or a type error, "json: ..."), sets
// *indented_size to the number of bytes AppendIndentedRaw(out, text, depth)
// appends. Otherwise *indented_size is left as it was.
// A text that ReadRecord accepts but that nests too deep to be embedded at
// `depth` (more than 10000 levels in all, which the peers' encoder refuses
// to write and their decoder to read) fails with the peers' encoder's error
// for that document ("invalid character '[' exceeded max depth").
base::Status ReadRecordMeasured(std::string_view text, const Record& record, int depth,
                                size_t* indented_size);

// ---------------------------------------------------------------------------
// Embedding raw JSON values

// Appends the JSON value `raw`, exactly as it was read from a file, to
// `out` in the form of an indented document: white space between tokens is
// removed, strings and numbers are kept byte for byte as written (escapes
// stay escapes, invalid UTF-8 is copied through), `<` `>` `&` U+2028 U+2029
// inside strings become \u003c \u003e \u0026 \u2028 \u2029, and every
// member and element goes on its own line, indented by 4 blanks per level,
// starting at nesting level `depth` (the level of the line on which `raw`
// begins). Empty objects and arrays stay "{}" and "[]"; a colon is followed
// by one blank. No line feed is added before or after the value.
// REQUIRES: Validate(raw).ok(). For other input the output is unspecified
// (but the call is memory-safe).
void AppendIndentedRaw(std::string* out, std::string_view raw, int depth);

// The same rewrite, produced piece by piece into buffers of any size, so
// that a large document need never be held whole: the pieces joined are
// what AppendIndentedRaw appends. Runs of blanks are written in bulk, and so
// are long strings. Borrows `raw`, which must outlive the writer.
// REQUIRES: depth >= 0, and as AppendIndentedRaw.
class IndentedRawWriter {
 public:
  IndentedRawWriter(std::string_view raw, int depth);

  // Writes the next bytes of the rewrite to [out, out + room) and returns
  // how many: `room`, unless the rewrite ends first; 0 once it is done.
  size_t Fill(char* out, size_t room);
  bool done() const {
    return p_ == end_ && head_pos_ == head_len_ && blanks_ == 0 && tail_pos_ == tail_len_;
  }

 private:
  // A step that did not fit: at most a few bytes, a run of blanks, then a
  // few bytes again (",\n    ", "\n    }", an escape); they go out first
  // on the next call.
  void Queue(const char* bytes, size_t n);
  void QueueBlanks(size_t n);

  const unsigned char* p_;
  const unsigned char* end_;
  int depth_;
  // An opening bracket delays its line break until the next token shows
  // whether the container is empty ("{}", "[]").
  bool open_pending_ = false;
  bool in_string_ = false;  // after a string's opening quote
  char head_[8];
  uint8_t head_pos_ = 0;
  uint8_t head_len_ = 0;
  size_t blanks_ = 0;
  char tail_[8];
  uint8_t tail_pos_ = 0;
  uint8_t tail_len_ = 0;
};

}  // namespace json

#endif  // PLATFORM_JSON_JSON_H_
