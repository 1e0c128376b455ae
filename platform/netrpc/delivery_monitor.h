#ifndef PLATFORM_NETRPC_DELIVERY_MONITOR_H_
#define PLATFORM_NETRPC_DELIVERY_MONITOR_H_

// Internal to platform/netrpc.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/base/delivery_actions.h"

namespace netrpc::internal {

// What a TCP socket says: the peer reset it; bytes written but not yet
// acknowledged by the peer's stack; the peer has closed its side (a FIN
// came).
struct SocketState {
  bool reset = false;
  uint64_t unacked = 0;
  bool peer_closed = false;
};
SocketState ReadSocketState(int fd);

// What a connection has counted by now.
struct StreamCounts {
  uint64_t written = 0;      // bytes the kernel took
  bool peer_closed = false;  // the end of input was read
  bool write_blocked = false;
};

// The written replies of one connection whose delivery is not settled yet,
// and the progress of its output. net/rpc has no acknowledgement, so the
// signals are TCP's: a reply counts as delivered once the peer's stack has
// acknowledged every byte of it (the send queue no longer holds any) and,
// after that, the peer closed its side in order (a FIN not seen before),
// or `confirm_wait` passed without a reset. More requests from the peer
// are no sign: a client that multiplexes calls sends them without having
// read the replies before. A reset settles every reply waiting as not
// delivered; so does output that makes no progress for `progress_limit`
// (no byte taken by the kernel, none acknowledged).
//
// What TCP cannot show is the order in which the peer sent its FIN and its
// acknowledgement: a FIN sent before the reply came but held up on the
// way (lost and sent again) and overtaken by the acknowledgement looks
// like a close after reading. Only a peer that half-closes before reading
// is open to that; one that closes whole before the reply answers it with
// a reset.
//
// A timer looks again while replies wait (after 1 ms, backing off to
// 100 ms) or a write is blocked (backing off to 1 s). Replies are settled
// in output order. Not thread-safe: the connection's event loop only.
class DeliveryMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict {
    kGoOn,
    kReset,    // the peer reset the connection
    kStalled,  // the output made no progress for the limit
  };

  DeliveryMonitor(asio::io_context& io, std::chrono::milliseconds confirm_wait,
                  std::chrono::milliseconds progress_limit);

  bool empty() const { return awaiting_.empty(); }

  // A write begins: its progress is counted from `now`.
  void WriteStarted(Clock::time_point now) { last_progress_ = now; }
  // A reply ending at `end` on the output is written whole.
  void Add(base::DeliveryActions actions, uint64_t end);
  // Looks at the signals. Replies confirmed delivered have their actions
  // appended to *delivered. Anything but kGoOn ends the connection, and
  // TakeAll() then gives what is not delivered. Also called before a batch
  // of replies with actions is written, so that a close of the peer's seen
  // until then does not count for them.
  Verdict Check(const SocketState& socket, const StreamCounts& counts, Clock::time_point now,
                std::vector<base::DeliveryActions>* delivered);
  // The actions of every reply still waiting; the monitor is stopped.
  std::vector<base::DeliveryActions> TakeAll();

  // Has `on_tick` called at the next look, while replies wait or the
  // write is `blocked` (unless a look is due sooner). Backoff() after a
  // look that settled nothing new spaces the looks out.
  void Watch(bool blocked, std::function<void()> on_tick);
  void Backoff();
  void Stop();

 private:
  struct Awaiting {
    base::DeliveryActions actions;
    uint64_t end = 0;
    bool acked = false;
    Clock::time_point acked_at;
    bool closed_before = false;  // the peer had closed its side before it
  };

  const std::chrono::milliseconds confirm_wait_;
  const std::chrono::milliseconds progress_limit_;
  std::deque<Awaiting> awaiting_;
  // What the last look saw: bytes acknowledged, whether the peer had closed
  // its side.
  uint64_t acked_ = 0;
  bool closed_seen_ = false;
  uint64_t written_seen_ = 0;
  // The last time the kernel took bytes or the peer acknowledged some.
  Clock::time_point last_progress_;
  asio::steady_timer timer_;
  bool armed_ = false;
  uint64_t generation_ = 0;  // a wake-up of an older arming does nothing
  std::chrono::milliseconds tick_;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_DELIVERY_MONITOR_H_
