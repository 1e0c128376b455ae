/*
 * Builds the text piece by piece with snprintf, from calendar fields and a monotonic reading that
 * the caller supplies.
 */
#include "telemetry/agent/methods/timestamp.h"

#include <cstdio>

namespace agent {

std::string FormatTimestamp(const env::LocalTime& t, std::chrono::nanoseconds since_start) {
  char buf[160];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  // A zero must skip this, since stripping would leave a bare dot; 500000000 becomes ".500000000",
  // then ".5".
  if (t.nanosecond != 0) {
    snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = t.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // Dropping the sign first keeps a minus out of both quotients: -12600 gives '-', 3 and 30, so
  // "-0330".
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  std::string offset(buf);
  out += ' ';
  out += offset;
  out += ' ';
  out += t.zone.empty() ? offset : t.zone;
  long long ns = since_start.count();
  char msign = ns < 0 ? '-' : '+';
  if (ns < 0) ns = -ns;
  snprintf(buf, sizeof buf, " m=%c%lld.%09lld", msign, ns / 1000000000, ns % 1000000000);
  out += buf;
  return out;
}

}  // namespace agent
