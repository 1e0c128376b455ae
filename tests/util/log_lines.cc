/*
 * Cuts a log's text at its line feeds and strips the date and time from each line that has them,
 * marking the others.
 */
#include "tests/util/log_lines.h"

namespace telemetry::testing {

bool HasLogPrefix(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  static_assert(kShape.size() == kLogPrefixSize);
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A 'd' takes any digit, so 9999/99/99 passes too; other places must match exactly.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

std::vector<std::string> LogMessages(std::string_view text) {
  std::vector<std::string> messages;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (HasLogPrefix(line)) {
      messages.emplace_back(line.substr(kLogPrefixSize));
    } else {
      messages.push_back("BAD PREFIX: " + std::string(line));
    }
    // That was the last line: npos + 1 wraps to 0, which would remove nothing and loop forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return messages;
}

}  // namespace telemetry::testing
