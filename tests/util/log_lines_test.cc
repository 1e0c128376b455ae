#include "tests/util/log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace telemetry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogLinesTest, MessagesWithoutTheirDateAndTime) {
  EXPECT_THAT(LogMessages(""), IsEmpty());
  EXPECT_THAT(LogMessages("2024/02/29 23:59:59 one\n2024/03/01 00:00:00 \n"),
              ElementsAre("one", ""));
  // A last line without its line feed still counts.
  EXPECT_THAT(LogMessages("2024/02/29 23:59:59 a\n2024/02/29 23:59:59 b"), ElementsAre("a", "b"));
  // Lines that do not start with the date and time are shown, marked.
  EXPECT_THAT(LogMessages("2024/02/29 23:59:59 a\ncontinued\n\n2024-02-29 23:59:59 b\n"
                          "2024/02/29 23:59:59b\n"),
              ElementsAre("a", "BAD PREFIX: continued", "BAD PREFIX: ",
                          "BAD PREFIX: 2024-02-29 23:59:59 b", "BAD PREFIX: 2024/02/29 23:59:59b"));
}

}  // namespace
}  // namespace telemetry::testing
