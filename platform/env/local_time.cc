/*
 * Splits a clock value into whole seconds for localtime_r and a nanosecond part that is kept
 * separately.
 */
#include "platform/env/local_time.h"

#include <time.h>

namespace env {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds towards zero, so 1 ns before the epoch gives 0 and -1; this makes it second -1
  // and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.nanosecond = static_cast<int>(frac);
  lt.utc_offset_seconds = tm.tm_gmtoff;
  lt.zone = tm.tm_zone ? tm.tm_zone : "";
  return lt;
}

}  // namespace env
