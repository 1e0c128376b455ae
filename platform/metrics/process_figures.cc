#include "platform/metrics/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace metrics {
namespace {

// The fields of /proc/self/stat after the command (which may hold blanks
// and parentheses, so the text is taken after its last ')'), numbered as
// proc(5) numbers them: the state is field 3.
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = {"", "", ""};  // 0 unused, 1 pid, 2 comm
  std::istringstream rest(text.substr(paren + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() <= 22) return std::nullopt;
  return fields;
}

// A decimal field; /proc writes them, so nothing else is expected.
double Number(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

// The boot time, from /proc/stat's "btime" line.
std::optional<uint64_t> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<uint64_t> OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

}  // namespace

void WriteProcessFigures(Exposition& page) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::optional<std::vector<std::string>> stat = StatFields();
  if (stat.has_value() && ticks > 0) {
    // utime (14) and stime (15) in clock ticks; rss (24) in pages;
    // starttime (22) in ticks after boot.
    page.Family("process_cpu_seconds_total", "counter",
                "Total user and system CPU time spent in seconds.");
    page.Sample((Number((*stat)[14]) + Number((*stat)[15])) / ticks);
    page.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    page.Sample(Number((*stat)[24]) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
    if (std::optional<uint64_t> boot = BootTime()) {
      page.Family("process_start_time_seconds", "gauge",
                  "Start time of the process since unix epoch in seconds.");
      page.Sample(static_cast<double>(*boot) + Number((*stat)[22]) / ticks);
    }
  }
  if (std::optional<uint64_t> fds = OpenDescriptors()) {
    page.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    page.Sample(*fds);
  }
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    page.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    page.Sample(static_cast<uint64_t>(limit.rlim_cur));
  }
}

}  // namespace metrics
