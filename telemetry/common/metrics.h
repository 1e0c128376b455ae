#ifndef TELEMETRY_COMMON_METRICS_H_
#define TELEMETRY_COMMON_METRICS_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/metrics/exposition.h"
#include "telemetry/common/phase.h"

namespace telemetry {

// The agent's own figures since it started, for the page a fleet's
// monitoring scrapes (GET /metrics on the RPC port). Each part of the agent
// tells what happened; nothing here names a file, a GUID or a path, and the
// counters only grow. Thread-safe and lock-free: counting costs an atomic
// add on the paths that count.
class Metrics {
 public:
  explicit Metrics(std::chrono::system_clock::time_point started);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  enum class CollectionOutcome { kDelivered, kNotDelivered, kFailed };
  // A collection with files to take ended: its reply was delivered (its
  // files `delivered` and `rejected` are gone), not delivered, or the call
  // failed (also before it took any: the data directory cannot be read);
  // `left` files wait for a later collection; `bytes` of document went out.
  void CollectionEnded(CollectionOutcome outcome, uint64_t delivered, uint64_t rejected,
                       uint64_t left, uint64_t bytes, std::chrono::system_clock::time_point at);
  void OptInChanged(bool stored);
  void PortUpdateReceived();
  void DiscoveryEnded(bool ok);
  // A registration (start-up's or a port update's) began; it is trying
  // again after `attempts` ended, the last answered `last_status` (0: no
  // answer); it ended so.
  void RegistrationBegins();
  void RegistrationRetrying(int attempts, long last_status);
  void RegistrationEnded(bool ok, int attempts, long last_status,
                         std::chrono::system_clock::time_point at);
  void PhaseBegins(Phase phase);

  // Every figure above, and the version and start time, under
  // "telemetry_agent_".
  void Write(metrics::Exposition& page) const;

 private:
  using Counter = std::atomic<uint64_t>;
  // Seconds since the epoch; 0 until it happens.
  using Time = std::atomic<double>;

  const double started_;
  Counter collections_[3] = {};
  Counter files_delivered_{0};
  Counter files_rejected_{0};
  Counter files_left_{0};
  Counter bytes_delivered_{0};
  Time last_delivered_{0};
  Counter opt_ins_[2] = {};  // stored, failed
  Counter port_updates_{0};
  Counter discoveries_[2] = {};    // ok, failed
  Counter registrations_[2] = {};  // ok, failed
  Time last_registered_{0};
  // The latest registration to end: 1 when it succeeded; and when.
  std::atomic<int> last_registration_ok_{0};
  Time last_registration_ended_{0};
  // The registration running, or the last one: attempts ended, and the
  // last answer's status code.
  std::atomic<int> registration_attempts_{0};
  std::atomic<long> registration_last_status_{0};
  std::atomic<Phase> phase_{Phase::kStarting};
};

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_METRICS_H_
