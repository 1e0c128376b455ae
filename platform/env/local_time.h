#ifndef PLATFORM_ENV_LOCAL_TIME_H_
#define PLATFORM_ENV_LOCAL_TIME_H_

#include <chrono>
#include <string>

namespace env {

// A wall-clock instant broken down in the local time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  long utc_offset_seconds = 0;
  std::string zone;  // abbreviation; empty when the zone has none
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace env

#endif  // PLATFORM_ENV_LOCAL_TIME_H_
