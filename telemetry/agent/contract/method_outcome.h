#ifndef TELEMETRY_AGENT_CONTRACT_METHOD_OUTCOME_H_
#define TELEMETRY_AGENT_CONTRACT_METHOD_OUTCOME_H_

#include <cstddef>
#include <memory>

#include "platform/base/byte_source.h"
#include "platform/base/delivery_actions.h"
#include "platform/base/status.h"
#include "telemetry/agent/records/records.h"

namespace agent {

// What a method body hands back to the RPC layer.
struct MethodOutcome {
  // Not OK with a non-empty text: the call fails, the peer receives only
  // this text, `reply` is not sent and the delivery counts as failed.
  base::Status call_error;
  RPCResp reply;
  // When set, the reply's JsonBytes are these bytes, produced as the
  // connection sends them, and reply.JsonBytes is unused.
  std::shared_ptr<base::ByteSource> document;
  // `delivered` runs once, on the work pool, after the reply has reached
  // the peer as far as TCP tells: every byte acknowledged by the peer's
  // stack, and then more from the peer, an orderly close, or the
  // confirmation wait without a reset. `not_delivered` runs instead when it
  // has not (connection gone or reset, output stalled, call failed, server
  // stopped).
  base::DeliveryActions delivery;
};

// The reply of a method body that failed inside the agent (it threw, for
// lack of memory or otherwise): the handled-failure shape with
// ErrInternalError and "Error in processing json".
MethodOutcome InternalErrorOutcome();

}  // namespace agent

#endif  // TELEMETRY_AGENT_CONTRACT_METHOD_OUTCOME_H_
