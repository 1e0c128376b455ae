#ifndef TELEMETRY_AGENT_CONTRACT_METHOD_OUTCOME_H_
#define TELEMETRY_AGENT_CONTRACT_METHOD_OUTCOME_H_

#include <cstddef>
#include <memory>
#include <span>

#include "platform/base/delivery_actions.h"
#include "platform/base/status.h"
#include "telemetry/agent/records/records.h"

namespace agent {

// A reply's document produced as the connection sends it, a piece at a
// time, so that it is never held whole: its exact length first, then its
// bytes in order.
class DocumentStream {
 public:
  virtual ~DocumentStream() = default;
  // The exact number of bytes the stream produces.
  virtual size_t size() const = 0;
  // Writes the next bytes, at most `room` (> 0) of them, to `out` and
  // returns how many; 0 only once all size() bytes have been produced.
  virtual size_t Fill(char* out, size_t room) = 0;
  // A stream that produces into memory of its own may lend the next bytes
  // instead of copying them (lends()): Lend() returns at most `max` (> 0)
  // of them, which count as read and stay valid until the next Lend() or
  // Fill() call or the stream's end; empty only once all size() bytes have
  // been produced.
  virtual bool lends() const { return false; }
  virtual std::span<const char> Lend(size_t max) {
    static_cast<void>(max);
    return {};
  }
};

// What a method body hands back to the RPC layer.
struct MethodOutcome {
  // Not OK with a non-empty text: the call fails, the peer receives only
  // this text, `reply` is not sent and the delivery counts as failed.
  base::Status call_error;
  RPCResp reply;
  // When set, the reply's JsonBytes are these bytes, produced as the
  // connection sends them, and reply.JsonBytes is unused.
  std::shared_ptr<DocumentStream> document;
  // `delivered` runs once, on a call thread, after the reply has reached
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
