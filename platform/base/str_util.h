/*
 * Joins pieces of text by choosing an AppendPiece overload for each argument at compile time and
 * appending to one string. The fold expressions run left to right, so pieces land in argument
 * order.
 */
#ifndef PLATFORM_BASE_STR_UTIL_H_
#define PLATFORM_BASE_STR_UTIL_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

namespace internal {
inline void AppendPiece(std::string* out, std::string_view s) { out->append(s); }
// Without this overload a literal would convert equally well to string_view and std::string, and
// the call would be ambiguous.
inline void AppendPiece(std::string* out, const char* s) { out->append(s); }
inline void AppendPiece(std::string* out, const std::string& s) { out->append(s); }
inline void AppendPiece(std::string* out, char c) { out->push_back(c); }
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) void AppendPiece(std::string* out, I v) {
  out->append(std::to_string(v));
}
}  // namespace internal

// Concatenates texts, characters and integers (in decimal): the "%s"/"%d"
// building block of log lines.
template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (internal::AppendPiece(&out, args), ...);
  return out;
}

// Keeps what `out` already holds and adds after it.
template <typename... Args>
void StrAppend(std::string* out, const Args&... args) {
  (internal::AppendPiece(out, args), ...);
}

}  // namespace base

#endif  // PLATFORM_BASE_STR_UTIL_H_
