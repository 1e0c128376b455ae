/*
 * Builds one page of three families and compares its whole text, so line order, escaping and
 * number forms are checked together.
 */
#include "platform/metrics/exposition.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(ExpositionTest, FamiliesSamplesAndEscapes) {
  Exposition page;
  page.Family("app_requests_total", "counter", "Requests by outcome, with a \\ and a\nline feed.");
  page.Sample({{"outcome", "ok"}}, uint64_t{12});
  // Quote, backslash and line feed are all escaped in a label value, and an empty value still
  // prints as b="".
  page.Sample({{"outcome", "a \"quoted\" \\ value\n"}, {"b", ""}}, uint64_t{0});
  page.Family("app_start_time_seconds", "gauge", "Start.");
  // The fraction .25 is exact in binary, so 17 digits print it without a rounding tail.
  page.Sample(1734440000.25);
  page.Family("app_odd", "gauge", "Odd values.");
  page.Sample({{"v", "nan"}}, std::nan(""));
  page.Sample({{"v", "inf"}}, -std::numeric_limits<double>::infinity());
  // The largest uint64_t has no exact double, so its last digits survive only through the integer
  // overload.
  page.Sample({{"v", "big"}}, uint64_t{18446744073709551615u});
  EXPECT_EQ(page.text(),
            "# HELP app_requests_total Requests by outcome, with a \\\\ and a\\nline feed.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{outcome=\"ok\"} 12\n"
            "app_requests_total{outcome=\"a \\\"quoted\\\" \\\\ value\\n\",b=\"\"} 0\n"
            "# HELP app_start_time_seconds Start.\n"
            "# TYPE app_start_time_seconds gauge\n"
            "app_start_time_seconds 1734440000.25\n"
            "# HELP app_odd Odd values.\n"
            "# TYPE app_odd gauge\n"
            "app_odd{v=\"nan\"} NaN\n"
            "app_odd{v=\"inf\"} -Inf\n"
            "app_odd{v=\"big\"} 18446744073709551615\n");
}

}  // namespace
}  // namespace metrics
