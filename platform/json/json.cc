/*
 * Appends text to the caller's string, between quotes or unchanged, and answers reads and checks
 * with an error status.
 */
#include "platform/json/json.h"

namespace json {

// Existing content of `out` stays; empty `text` adds just two quotes.
void AppendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  out->append(text);
  out->push_back('"');
}

base::Status ReadRecord(std::string_view, const Record&) {
  return base::Status::Error("json: not implemented");
}

base::Status Validate(std::string_view) {
  return base::Status::Error("json: not implemented");
}

void AppendIndentedRaw(std::string* out, std::string_view raw, int) { out->append(raw); }

}  // namespace json
