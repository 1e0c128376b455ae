#ifndef TELEMETRY_COMMON_RESCUE_FILES_H_
#define TELEMETRY_COMMON_RESCUE_FILES_H_

// The names of rescue files: documents telemetry-agent-ctl collected and
// could not store where asked, saved whole in Paths::rescue_dir (or
// rescue_fallback_dir) as telemetry-document-<local time>-<random>.json,
// first written under that name and ".partial". The tool writes them, an
// operator stores and deletes them; the agent only counts them.

#include <string_view>

namespace telemetry {

inline constexpr std::string_view kRescueFilePrefix = "telemetry-document-";
inline constexpr std::string_view kRescueFileSuffix = ".json";
inline constexpr std::string_view kRescuePartialSuffix = ".partial";

// Whether `name` (in a rescue folder) is a whole rescue file's.
inline bool IsRescueFileName(std::string_view name) {
  return name.starts_with(kRescueFilePrefix) && name.ends_with(kRescueFileSuffix);
}

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_RESCUE_FILES_H_
