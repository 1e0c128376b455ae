#ifndef PLATFORM_BASE_PRINTABLE_H_
#define PLATFORM_BASE_PRINTABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// `text` with every byte that is not printable ASCII (control characters,
// DEL, bytes above 0x7f) written as \xNN and backslashes doubled, so that a
// text from the network cannot move the cursor or recolour a terminal when
// it is shown in a message. At most `max_bytes` bytes of `text` are shown;
// "..." marks a cut.
std::string Printable(std::string_view text, size_t max_bytes = 4096);

}  // namespace base

#endif  // PLATFORM_BASE_PRINTABLE_H_
