#include "platform/base/duration_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Both forms of every kind of limit the messages show: whole seconds,
// milliseconds, and a part of a millisecond, which rounds up.
TEST(DurationTextTest, BothFormsOfEachKindOfLimit) {
  struct Case {
    std::chrono::nanoseconds limit;
    const char* spaced;
    const char* compact;
  };
  const Case cases[] = {
      {120s, "120 s", "120s"},
      {300ms, "300 ms", "300ms"},
      {1500ms, "1500 ms", "1500ms"},
      {1ns, "1 ms", "1ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(c.limit), c.spaced);
    EXPECT_EQ(CompactDurationText(c.limit), c.compact);
  }
}

}  // namespace
}  // namespace base
