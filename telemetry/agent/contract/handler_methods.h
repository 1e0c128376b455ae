#ifndef TELEMETRY_AGENT_CONTRACT_HANDLER_METHODS_H_
#define TELEMETRY_AGENT_CONTRACT_HANDLER_METHODS_H_

#include "telemetry/agent/contract/method_outcome.h"
#include "telemetry/agent/records/records.h"

namespace agent {

// The bodies of `Handler`'s methods, called after the per-call log re-open
// with the decoded argument; each returns its call's outcome. They run on
// the work pool, where they may read, write and flush files and wait (a
// registration): calls overlap (with each other and with start-up), so
// implementations must be safe to call from several threads. Calls of
// UpdateAgentConfig come one at a time, in the order they arrived.
class HandlerMethods {
 public:
  virtual ~HandlerMethods() = default;
  virtual MethodOutcome GetTelemetryHandler(const GetHealthReq& req) = 0;
  virtual MethodOutcome TelemetryOptInHandler(const OptInReq& req) = 0;
  virtual MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) = 0;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_CONTRACT_HANDLER_METHODS_H_
