#include "telemetry/agent/contract/handler_methods.h"

#include <utility>

namespace agent {

Reply::Reply(std::function<void(MethodOutcome)> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Reply::Send(MethodOutcome outcome) const {
  if (state_->sent.exchange(true)) return;
  // The sink goes with the call: the call is answered.
  std::function<void(MethodOutcome)> sink = std::move(state_->sink);
  sink(std::move(outcome));
}

}  // namespace agent
