// Feeds arbitrary bytes to the reader and, when they form a valid value, to
// the raw-value rewrite, whose output must again be valid and must not
// change when rewritten a second time, whose length the measuring check
// must predict, and which must come out the same in small pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string service, port, opt_in;
  int64_t timestamp = 0;
  const json::Field spec_fields[] = {json::Field::String("agtport", &port)};
  const json::Record spec{"main.AgtSpecInfo", spec_fields};
  const json::Field fields[] = {
      json::Field::String("UMXService", &service), json::Field::Int64("timestamp", &timestamp),
      json::Field::Object("Asi", &spec), json::Field::String("opt-in", &opt_in)};
  const json::Record record{"main.Fuzz", fields};
  const base::Status read = json::ReadRecord(text, record);
  const base::Status valid = json::Validate(text);
  // Both see the same syntax; a type error implies valid syntax.
  if (valid.ok() != (read.ok() || read.message().starts_with("json: "))) abort();

  // Memory safety of the rewrite on any input.
  std::string junk;
  json::AppendIndentedRaw(&junk, text, 1);

  if (valid.ok()) {
    std::string once;
    json::AppendIndentedRaw(&once, text, 0);
    if (!json::Validate(once).ok()) abort();
    std::string twice;
    json::AppendIndentedRaw(&twice, once, 0);
    if (twice != once) abort();

    size_t measured = 0;
    const base::Status again = json::ReadRecordMeasured(text, record, 2, &measured);
    // The same verdict, unless the value nests too deep to be embedded at
    // level 2 (then it is never embedded).
    const bool too_deep = read.ok() && again.message().ends_with("exceeded max depth");
    if (again.message() != read.message() && !too_deep) abort();
    std::string at_two;
    json::AppendIndentedRaw(&at_two, text, 2);
    if (!too_deep && measured != at_two.size()) abort();
    const size_t piece = size > 0 ? data[0] % 13 + 1 : 1;
    json::IndentedRawWriter writer(text, 2);
    std::string joined;
    char buf[16];
    while (!writer.done()) joined.append(buf, writer.Fill(buf, piece));
    if (joined != at_two) abort();
  }

  std::string quoted;
  json::AppendQuoted(&quoted, text);
  std::string back;
  const json::Field back_fields[] = {json::Field::String("v", &back)};
  const json::Record back_record{"main.Back", back_fields};
  if (!json::ReadRecord("{\"v\":" + quoted + "}", back_record).ok()) abort();
  return 0;
}
