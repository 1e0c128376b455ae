#ifndef PLATFORM_NETRPC_RPC_STREAM_H_
#define PLATFORM_NETRPC_RPC_STREAM_H_

// Internal to platform/netrpc.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/delivery_actions.h"
#include "platform/base/status.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/reply_writer.h"
#include "platform/netrpc/router.h"
#include "platform/netrpc/service.h"
#include "platform/tasks/pool.h"

namespace netrpc::internal {

// A decoded call on its way through the server: routed, run, answered.
struct PendingCall {
  MethodEntry* method = nullptr;
  std::string service_method;
  uint64_t seq = 0;
  std::unique_ptr<Call> call;
  base::Status status;
  // The bytes of the stream the call's argument took, and whether they
  // count against the input budget until the call is answered (an
  // argument longer than a connection's own share; see Connection).
  size_t argument_bytes = 0;
  bool argument_charged = false;
};

// Peers number types per process, so a type keeps its id on every
// connection; numbering them the same way keeps this server's streams
// identical to theirs. Each encoder still defines a type on its own stream
// before first use. One per server, for the event loop thread.
class TypeNumbering {
 public:
  // Gives `encoder` the server-wide type ids up to and including `schema`;
  // *numbered counts the ids it has.
  void Number(const gob::StructSchema& schema, gob::Encoder* encoder, size_t* numbered);

 private:
  // Reply types in the order the server first sent them on any connection.
  std::vector<const gob::StructSchema*> order_;
};

// One connection's RPC stream: the calls decoded from the bytes fed, each
// routed to its method, the replies encoded in the order they are queued,
// and the calls in flight. For the event loop thread.
class RpcStream {
 public:
  using Clock = std::chrono::steady_clock;

  // `calls` is where the connection's calls wait their turn on the pool.
  RpcStream(const gob::Limits& limits, const Router& router, TypeNumbering& types,
            std::shared_ptr<tasks::Queue> calls);

  void Feed(std::string_view bytes) { decoder_.Feed(bytes); }
  // Bytes fed and not decoded yet.
  size_t buffered() const { return decoder_.buffered(); }

  // What the next decoding step found.
  enum class Step {
    kNeedMore,  // the bytes end inside the next call
    kCall,      // *call is the next call, to run
    kAnswered,  // a call that cannot run was answered with its error
    kEnd,       // the stream cannot go on (any answer is queued)
  };
  // Decodes the next call. A call that cannot be routed, or whose argument
  // does not fit its method, is answered into `out`.
  Step Next(std::shared_ptr<PendingCall>* call, Outgoing* out);
  // Beyond what a healthy stream holds undecoded: the largest value with
  // its definitions, and one read of `read_bytes`.
  bool Overfull(size_t read_bytes) const;
  // The stream ends: the call whose argument was being decoded goes.
  void End() { call_.reset(); }

  // The stream holds part of a call: undecoded bytes, or a header whose
  // argument has not come.
  bool HoldsPartOfACall() const { return decoder_.buffered() > 0 || state_ == State::kBody; }
  // Notes, after decoding, since when the stream has held part of a call
  // without a break (none while it holds none).
  void NoteUnfinished(Clock::time_point now);
  std::optional<Clock::time_point> unfinished_since() const { return unfinished_since_; }

  // Encodes a reply into `out`, and takes *actions (when given) to ride on
  // it once nothing can fail any more. `owner`, when given, holds `reply`:
  // long fields are then written from the record, which is kept until they
  // are out. A null `reply` sends the error placeholder record.
  void Reply(const std::string& service_method, uint64_t seq, std::string_view error,
             const gob::Record* reply, Outgoing* out, base::DeliveryActions* actions = nullptr,
             std::shared_ptr<const void> owner = nullptr);

  // Where the connection's calls wait their turn on the pool.
  const std::shared_ptr<tasks::Queue>& calls() const { return calls_; }
  // Calls decoded whose method has not answered.
  int in_flight = 0;

 private:
  // Where the decoder is in the next call: its header or its argument.
  enum class State { kHeader, kBody };

  // Finds the method the header just decoded names (target_), or says why
  // there is none (route_error_).
  void Route();

  const gob::Limits& limits_;
  const Router& router_;
  TypeNumbering& types_;
  const std::shared_ptr<tasks::Queue> calls_;
  gob::Decoder decoder_;
  gob::Encoder encoder_;
  size_t numbered_types_ = 0;  // the server's type ids given to encoder_
  State state_ = State::kHeader;
  gob::Record header_{RequestSchema()};
  std::string service_method_;
  uint64_t seq_ = 0;
  MethodEntry* target_ = nullptr;  // null: route_error_ says why
  std::string route_error_;
  std::unique_ptr<Call> call_;  // the call whose argument is being decoded
  std::optional<Clock::time_point> unfinished_since_;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_RPC_STREAM_H_
