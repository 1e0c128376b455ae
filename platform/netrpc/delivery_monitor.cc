#include "platform/netrpc/delivery_monitor.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace netrpc::internal {

namespace {

constexpr std::chrono::milliseconds kFirstTick{1};
constexpr std::chrono::milliseconds kMaxDeliveryTick{100};
constexpr std::chrono::milliseconds kBlockedTick{1000};

}  // namespace

SocketState ReadSocketState(int fd) {
  SocketState st;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
    // Our side never closes while replies wait, so a closed socket was
    // reset by the peer.
    st.reset = info.tcpi_state == TCP_CLOSE;
    st.peer_closed = info.tcpi_state == TCP_CLOSE_WAIT;
  }
  int value = 0;
  if (::ioctl(fd, SIOCOUTQ, &value) == 0 && value > 0) st.unacked = static_cast<uint64_t>(value);
  return st;
}

DeliveryMonitor::DeliveryMonitor(asio::io_context& io, std::chrono::milliseconds confirm_wait,
                                 std::chrono::milliseconds progress_limit)
    : confirm_wait_(confirm_wait), progress_limit_(progress_limit), timer_(io), tick_(kFirstTick) {}

void DeliveryMonitor::Add(base::DeliveryActions actions, uint64_t end) {
  Awaiting& a = awaiting_.emplace_back();
  a.actions = std::move(actions);
  a.end = end;
  tick_ = kFirstTick;
}

DeliveryMonitor::Verdict DeliveryMonitor::Check(const SocketState& socket,
                                                const StreamCounts& counts, Clock::time_point now,
                                                std::vector<base::DeliveryActions>* delivered) {
  if (socket.reset) return Verdict::kReset;
  const uint64_t acked = counts.written - std::min(socket.unacked, counts.written);
  if (acked > acked_ || counts.written > written_seen_) {
    acked_ = std::max(acked_, acked);
    written_seen_ = counts.written;
    last_progress_ = now;
  }
  const bool closed = counts.peer_closed || socket.peer_closed;
  for (Awaiting& a : awaiting_) {
    if (a.acked) continue;
    if (a.end > acked) break;
    a.acked = true;
    a.acked_at = now;
    // A FIN that came since the last look may have come with the
    // acknowledgement (a peer that read the reply and closed at once sends
    // them in one segment) and counts; one seen before does not.
    a.closed_before = closed_seen_;
  }
  closed_seen_ = closed;
  // Later replies were acknowledged no earlier than those before them, so
  // the first one not confirmed holds up the rest.
  while (!awaiting_.empty()) {
    Awaiting& a = awaiting_.front();
    const bool confirmed =
        a.acked && ((closed && !a.closed_before) || now - a.acked_at >= confirm_wait_);
    if (!confirmed) break;
    delivered->push_back(std::move(a.actions));
    awaiting_.pop_front();
  }
  // Pending output (a blocked write, or bytes the peer has not
  // acknowledged) that stays where it is for the limit ends the connection.
  const bool pending = counts.write_blocked || socket.unacked > 0;
  if (pending && now - last_progress_ >= progress_limit_) return Verdict::kStalled;
  return Verdict::kGoOn;
}

std::vector<base::DeliveryActions> DeliveryMonitor::TakeAll() {
  Stop();
  std::vector<base::DeliveryActions> out;
  for (Awaiting& a : awaiting_) out.push_back(std::move(a.actions));
  awaiting_.clear();
  return out;
}

void DeliveryMonitor::Watch(bool blocked, std::function<void()> on_tick) {
  if (awaiting_.empty() && !blocked) return;
  const Clock::time_point when = Clock::now() + tick_;
  if (armed_ && timer_.expiry() <= when) return;
  armed_ = true;
  timer_.expires_at(when);  // an earlier arming's wait ends, aborted
  const uint64_t generation = ++generation_;
  // `on_tick` keeps the connection, and with it this monitor, alive.
  timer_.async_wait([this, generation, on_tick = std::move(on_tick)](const std::error_code& ec) {
    if (generation != generation_) return;
    armed_ = false;
    if (!ec) on_tick();
  });
}

void DeliveryMonitor::Backoff() {
  tick_ = std::min<std::chrono::milliseconds>(tick_ * 2,
                                              awaiting_.empty() ? kBlockedTick : kMaxDeliveryTick);
}

void DeliveryMonitor::Stop() {
  ++generation_;
  armed_ = false;
  timer_.cancel();
}

}  // namespace netrpc::internal
