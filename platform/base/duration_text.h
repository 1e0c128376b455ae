#ifndef PLATFORM_BASE_DURATION_TEXT_H_
#define PLATFORM_BASE_DURATION_TEXT_H_

// A time limit as this system's messages show it. Two forms are in use,
// each in lines that operators grep for, so each message keeps its own and
// names it here:
//   DurationText         "5 s", "300 ms": the RPC server's log lines and the
//                        operator tool's messages;
//   CompactDurationText  "120s", "250ms": the directory client's and the
//                        credential tool's lines (which `check` repeats).
// Both round up to whole milliseconds and show whole seconds as seconds.
// Each form has a name of its own, so that no line changes form by what its
// file happens to include.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/str_util.h"

namespace base {

namespace internal {
inline std::string DurationText(std::chrono::nanoseconds d, std::string_view gap) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return StrCat(ms / 1000, gap, "s");
  return StrCat(ms, gap, "ms");
}
}  // namespace internal

inline std::string DurationText(std::chrono::nanoseconds d) {
  return internal::DurationText(d, " ");
}

inline std::string CompactDurationText(std::chrono::nanoseconds d) {
  return internal::DurationText(d, "");
}

}  // namespace base

#endif  // PLATFORM_BASE_DURATION_TEXT_H_
