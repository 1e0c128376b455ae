/*
 * Defines the agent's phases, a list to loop over them and their fixed lower-case names, usable at
 * compile time.
 */
#ifndef TELEMETRY_COMMON_PHASE_H_
#define TELEMETRY_COMMON_PHASE_H_

#include <string_view>

namespace telemetry {

// Where the agent stands.
enum class Phase { kStarting, kDiscovering, kRegistering, kServing, kStopping };

// Kept in step with the enum by hand: the compiler does not notice a phase missing here.
inline constexpr Phase kPhases[] = {Phase::kStarting, Phase::kDiscovering, Phase::kRegistering,
                                    Phase::kServing, Phase::kStopping};

// "starting", "discovering", "registering", "serving", "stopping".
constexpr std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kStarting: return "starting";
    case Phase::kDiscovering: return "discovering";
    case Phase::kRegistering: return "registering";
    case Phase::kServing: return "serving";
    case Phase::kStopping: return "stopping";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "starting";
}

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_PHASE_H_
