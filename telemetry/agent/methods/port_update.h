#ifndef TELEMETRY_AGENT_METHODS_PORT_UPDATE_H_
#define TELEMETRY_AGENT_METHODS_PORT_UPDATE_H_

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "telemetry/agent/state/agent_state.h"

namespace agent {

// Registers with the telemetry server at `address` announcing `port`; both
// results are ignored by the agent port method.
using Reregister = std::function<void(const std::string& address, const std::string& port)>;

// The registrations that `UpdateAgentConfig` asks for, run as a task of
// their own so that no call thread waits on the network: one registration
// at a time, on a thread started when one is needed and ended when none is
// left. Updates that come while one runs are collapsed: only the latest
// port waits its turn. Each caller is answered (its `done` runs, on the
// task's thread) when the registration covering its port has ended: the
// one run for its port, or for a later port that replaced it.
//
// An update is compared with the latest port asked for (the one pending or
// being registered, else `agentPort`), so that an update repeating a port
// whose registration is under way starts no second one. When that port is
// empty (start-up has not set `agentPort` yet, or a peer emptied it) or
// equal to the update's, nothing happens. After each registration
// `agentPort` becomes its port, whether or not it succeeded. Thread-safe.
class PortUpdates {
 public:
  // Borrows `state`; `reregister` is called on the task's thread.
  PortUpdates(AgentState& state, Reregister reregister);
  // Lets the registration under way end; updates still waiting are
  // answered without registering.
  ~PortUpdates();
  PortUpdates(const PortUpdates&) = delete;
  PortUpdates& operator=(const PortUpdates&) = delete;

  // True when an update to `port` has nothing to do and nothing to wait
  // for now: no registration is pending or under way, and `agentPort` is
  // empty or equal to `port`.
  bool Settled(const std::string& port) const EXCLUDES(mu_);

  // Asks for `port` to be registered and kept in `agentPort`. `done` runs
  // once the registration covering it has ended, or here and now when
  // there is nothing to do.
  void Update(const std::string& port, std::function<void()> done) EXCLUDES(mu_);

 private:
  using Waiters = std::vector<std::function<void()>>;

  // The latest port asked for: pending, being registered, or `agentPort`.
  std::string Latest() const REQUIRES(mu_);
  // The task: registers the pending port, then the next, until none is
  // left.
  void Run() EXCLUDES(mu_);

  AgentState& state_;
  const Reregister reregister_;
  mutable base::Mutex mu_;
  std::optional<std::string> running_ GUARDED_BY(mu_);  // being registered
  Waiters running_waiters_ GUARDED_BY(mu_);
  std::optional<std::string> pending_ GUARDED_BY(mu_);  // next, once running_ ends
  Waiters pending_waiters_ GUARDED_BY(mu_);
  bool task_ GUARDED_BY(mu_) = false;  // Run() is on its way
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // the task's (or the last ended one's)
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_PORT_UPDATE_H_
