#ifndef TESTS_UTIL_LOG_LINES_H_
#define TESTS_UTIL_LOG_LINES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::testing {

// Every line of the agent's log starts with the local date and time,
// "YYYY/MM/DD HH:MM:SS ", then the message.
inline constexpr size_t kLogPrefixSize = 20;

// Whether `line` starts with that prefix: digits and separators in place.
bool HasLogPrefix(std::string_view line);

// The messages of a log's text in order, one a line, without the date and
// time and the line feed (a last line without one counts too). A line
// without the prefix comes back whole behind "BAD PREFIX: ", so that an
// expectation on it fails and shows the line.
std::vector<std::string> LogMessages(std::string_view text);

}  // namespace telemetry::testing

#endif  // TESTS_UTIL_LOG_LINES_H_
