/*
 * Holds the agent's figures in atomics and renders them as a metrics page. Event methods add to
 * counters or overwrite gauges without a lock, so they can be called from any thread, and Write
 * loads each value as it goes. Outcome counters sit in small arrays whose index is chosen in the
 * event method and given its label in Write, so the two places must agree. A page written during
 * an event may show some of its figures and not yet the others.
 */
#include "telemetry/common/metrics.h"

#include "telemetry/common/version.h"

namespace telemetry {
namespace {

// Keeps the fraction of a second: 1500 ms after the epoch gives 1.5.
double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Relaxed order is enough because each figure is read by itself and no other data is published
// through it.
uint64_t Get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// fetch_add is one atomic step, so two threads adding at the same moment both count.
void Add(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

Metrics::Metrics(std::chrono::system_clock::time_point started) : started_(Seconds(started)) {}

// One call reports a whole collection: the outcome counts once, while the file and byte figures
// are added to the running totals, whatever the outcome.
void Metrics::CollectionEnded(CollectionOutcome outcome, uint64_t delivered, uint64_t rejected,
                              uint64_t left, uint64_t bytes,
                              std::chrono::system_clock::time_point at) {
  // The enum's value is the index, so its order must match the labels in Write: 0 delivered, 1 not
  // delivered, 2 failed. A new outcome needs room in the array and a sample there.
  Add(collections_[static_cast<int>(outcome)], 1);
  Add(files_delivered_, delivered);
  Add(files_rejected_, rejected);
  Add(files_left_, left);
  Add(bytes_delivered_, bytes);
  // Other outcomes leave the time of the last delivery as it was.
  if (outcome == CollectionOutcome::kDelivered)
    last_delivered_.store(Seconds(at), std::memory_order_relaxed);
}

// Index 0 is the good outcome and 1 the failure, as for discoveries and registrations below.
void Metrics::OptInChanged(bool stored) { Add(opt_ins_[stored ? 0 : 1], 1); }

void Metrics::PortUpdateReceived() { Add(port_updates_, 1); }

void Metrics::DiscoveryEnded(bool ok) { Add(discoveries_[ok ? 0 : 1], 1); }

// Clears the two gauges so that a new registration does not show the attempts and status of the
// one before. The totals by outcome are untouched until it ends.
void Metrics::RegistrationBegins() {
  registration_attempts_.store(0, std::memory_order_relaxed);
  registration_last_status_.store(0, std::memory_order_relaxed);
}

// Stores rather than adds, because attempts is already the count so far: reports of 1 and then 2
// leave 2, not 3. With overlapping registrations the last report wins.
void Metrics::RegistrationRetrying(int attempts, long last_status) {
  registration_attempts_.store(attempts, std::memory_order_relaxed);
  registration_last_status_.store(last_status, std::memory_order_relaxed);
}

// Counts the outcome once and sets the final attempts and status through the same stores as a
// retry. After a success at second 100 and a failure at second 200, the last success stays 100,
// the last end is 200 and the success gauge is 0.
void Metrics::RegistrationEnded(bool ok, int attempts, long last_status,
                                std::chrono::system_clock::time_point at) {
  Add(registrations_[ok ? 0 : 1], 1);
  RegistrationRetrying(attempts, last_status);
  last_registration_ok_.store(ok ? 1 : 0, std::memory_order_relaxed);
  last_registration_ended_.store(Seconds(at), std::memory_order_relaxed);
  if (ok) last_registered_.store(Seconds(at), std::memory_order_relaxed);
}

void Metrics::PhaseBegins(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }

// Only reads, so writing a page resets nothing. Each Family call comes directly before its own
// samples, and that pairing has to be kept when a figure is added.
void Metrics::Write(metrics::Exposition& page) const {
  page.Family("telemetry_agent_build_info", "gauge", "The agent's version; always 1.");
  page.Sample({{"version", AgentVersion()}}, uint64_t{1});
  page.Family("telemetry_agent_start_time_seconds", "gauge",
              "When the agent started, in seconds since the epoch.");
  page.Sample(started_);
  page.Family("telemetry_agent_phase", "gauge",
              "Where the agent stands: 1 for the current phase, 0 for the others.");
  // Loaded once for the whole loop. Loading it again for each phase could show two phases as 1, or
  // none, if it changed in between.
  const Phase now = phase_.load(std::memory_order_relaxed);
  for (Phase p : kPhases) page.Sample({{"phase", PhaseName(p)}}, uint64_t{p == now ? 1u : 0u});

  page.Family("telemetry_agent_discovery_attempts_total", "counter",
              "Attempts to find the telemetry server in the directory, by outcome.");
  // Slot 0 is success and slot 1 failure, as DiscoveryEnded fills them; swapping either side alone
  // would exchange the two figures.
  page.Sample({{"outcome", "success"}}, Get(discoveries_[0]));
  page.Sample({{"outcome", "failure"}}, Get(discoveries_[1]));
  page.Family("telemetry_agent_registrations_total", "counter",
              "Registrations with the telemetry server (start-up and port updates), by outcome.");
  page.Sample({{"outcome", "success"}}, Get(registrations_[0]));
  page.Sample({{"outcome", "failure"}}, Get(registrations_[1]));
  page.Family("telemetry_agent_last_registration_success_timestamp_seconds", "gauge",
              "When the last registration succeeded, in seconds since the epoch; 0 before.");
  page.Sample(last_registered_.load(std::memory_order_relaxed));
  page.Family("telemetry_agent_last_registration_success", "gauge",
              "1 when the latest registration to end succeeded, 0 when it failed or none has "
              "ended yet.");
  // A flag of 0 or 1 that follows the latest end, so a failure after a success turns it back to 0.
  page.Sample(static_cast<uint64_t>(last_registration_ok_.load(std::memory_order_relaxed)));
  page.Family("telemetry_agent_last_registration_timestamp_seconds", "gauge",
              "When the latest registration ended, in seconds since the epoch; 0 before.");
  page.Sample(last_registration_ended_.load(std::memory_order_relaxed));
  page.Family("telemetry_agent_registration_attempts", "gauge",
              "Attempts of the registration running, or of the last one: those ended so far.");
  // The cast expects a count of zero or more; a negative value would come out as a huge number.
  page.Sample(static_cast<uint64_t>(registration_attempts_.load(std::memory_order_relaxed)));
  page.Family("telemetry_agent_registration_last_status_code", "gauge",
              "The status code of the telemetry server's last answer to a registration attempt; "
              "0 when that attempt got no answer or none was made.");
  page.Sample(static_cast<uint64_t>(registration_last_status_.load(std::memory_order_relaxed)));

  page.Family("telemetry_agent_collections_total", "counter",
              "Collections with files to take, by outcome: the reply delivered, not delivered (the "
              "files stay), or the call failed; one that found nothing is not counted.");
  // These labels follow the numeric values of CollectionOutcome, which CollectionEnded uses as the
  // index.
  page.Sample({{"outcome", "delivered"}}, Get(collections_[0]));
  page.Sample({{"outcome", "not_delivered"}}, Get(collections_[1]));
  page.Sample({{"outcome", "failed"}}, Get(collections_[2]));
  page.Family("telemetry_agent_collected_files_total", "counter",
              "Data files by outcome: delivered, rejected (deleted as not valid), or left for a "
              "later collection.");
  // The three file totals grow independently: a single collection can add to delivered, rejected
  // and left at once.
  page.Sample({{"outcome", "delivered"}}, Get(files_delivered_));
  page.Sample({{"outcome", "rejected"}}, Get(files_rejected_));
  page.Sample({{"outcome", "left"}}, Get(files_left_));
  page.Family("telemetry_agent_collected_bytes_total", "counter",
              "Bytes of collected documents delivered.");
  page.Sample(Get(bytes_delivered_));
  page.Family("telemetry_agent_last_delivered_collection_timestamp_seconds", "gauge",
              "When the last collection was delivered, in seconds since the epoch; 0 before.");
  page.Sample(last_delivered_.load(std::memory_order_relaxed));

  page.Family("telemetry_agent_opt_in_changes_total", "counter",
              "Opt-in changes asked for, by outcome: stored in the configuration, or failed.");
  // Slot 0 is filled when OptInChanged is called with true, slot 1 when it is called with false.
  page.Sample({{"outcome", "stored"}}, Get(opt_ins_[0]));
  page.Sample({{"outcome", "failed"}}, Get(opt_ins_[1]));
  page.Family("telemetry_agent_port_updates_total", "counter", "Agent port updates received.");
  page.Sample(Get(port_updates_));
}

}  // namespace telemetry
