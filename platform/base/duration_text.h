#ifndef PLATFORM_BASE_DURATION_TEXT_H_
#define PLATFORM_BASE_DURATION_TEXT_H_

#include <chrono>
#include <string>

#include "platform/base/str_util.h"

namespace base {

// "5 s", or "300 ms" for a time that is no whole number of seconds: a time
// limit as a message shows it.
inline std::string DurationText(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return StrCat(t.count() / 1000, " s");
  return StrCat(t.count(), " ms");
}

}  // namespace base

#endif  // PLATFORM_BASE_DURATION_TEXT_H_
