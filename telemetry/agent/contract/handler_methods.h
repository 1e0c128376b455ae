#ifndef TELEMETRY_AGENT_CONTRACT_HANDLER_METHODS_H_
#define TELEMETRY_AGENT_CONTRACT_HANDLER_METHODS_H_

#include <atomic>
#include <functional>
#include <memory>

#include "telemetry/agent/contract/method_outcome.h"
#include "telemetry/agent/records/records.h"

namespace agent {

// How a method body answers its call: Send() the outcome once, before it
// returns or later from any thread (when the outcome waits on something
// that must hold no thread meanwhile, a registration say). Copies share the
// one call; the first Send() counts. When every copy is gone without one,
// the call fails.
class Reply {
 public:
  // `sink` answers the call with the outcome; called at most once.
  explicit Reply(std::function<void(MethodOutcome)> sink);

  void Send(MethodOutcome outcome) const;

 private:
  struct State {
    std::atomic<bool> sent{false};
    std::function<void(MethodOutcome)> sink;
  };
  std::shared_ptr<State> state_;
};

// The bodies of `Handler`'s methods, called after the per-call log re-open
// with the decoded argument. Calls overlap (with each other and with
// start-up), so implementations must be safe to call from several threads.
class HandlerMethods {
 public:
  virtual ~HandlerMethods() = default;
  // They run on the work pool: they may read, write and flush files.
  virtual void GetTelemetryHandler(const GetHealthReq& req, Reply reply) = 0;
  virtual void TelemetryOptInHandler(const OptInReq& req, Reply reply) = 0;
  // What may wait long (a registration) goes to a task of its own, which
  // sends the reply when it ends.
  virtual void UpdateAgentConfig(const AgtPelInfo& req, Reply reply) = 0;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_CONTRACT_HANDLER_METHODS_H_
