// The connection's output: writing the replies and confirming the
// delivery of those that carry actions.
#include "platform/netrpc/connection.h"

#include <utility>

namespace netrpc::internal {

using asio::ip::tcp;

void RunDeliveryAction(ServerParts& parts, std::function<void()> action) {
  if (!action) return;
  auto guarded = [action = std::move(action)] {
    try {
      action();
    } catch (...) {
    }
  };
  // Without memory to queue it the action runs here, rather than not at
  // all (its files would wait for the next start).
  if (!parts.actions->Submit(guarded)) guarded();
}

void Connection::StartWrite() {
  if (phase_ == Phase::kClosed || !out_.writer.Begin()) return;
  out_.monitor.WriteStarted(DeliveryMonitor::Clock::now());
  // A look at the socket before the first byte goes: a close of the peer's
  // seen from here on may come after it has these replies, one seen before
  // cannot (a peer on the same machine may read and close before the write
  // call has even returned).
  if (out_.writer.writing_deliveries() && !CheckDeliveries()) return;
  WriteLoop();
}

void Connection::WriteLoop() {
  if (phase_ == Phase::kClosed || !out_.writer.writing()) return;
  switch (out_.writer.Write(socket_.native_handle(), out_.source_ready)) {
    case ReplyWriter::Progress::kDone: OnWritten(); return;
    case ReplyWriter::Progress::kWaiting: return;  // source_ready writes on
    case ReplyWriter::Progress::kBlocked:
      socket_.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this()](const std::error_code& ec) {
                           if (self->phase_ == Phase::kClosed) return;
                           if (ec) {
                             self->Close();
                             return;
                           }
                           self->WriteLoop();
                         });
      Watch();
      return;
    case ReplyWriter::Progress::kYield:
      asio::post(parts_.io, [self = shared_from_this()] { self->WriteLoop(); });
      return;
    case ReplyWriter::Progress::kFailed:
      Close();  // nothing more reaches the peer
      return;
  }
}

void Connection::OnWritten() {
  std::vector<PendingDelivery> written = out_.writer.Finish();
  if (phase_ == Phase::kAnswer) {
    phase_ = Phase::kDrain;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Otherwise the read side drains on until the peer closes.
    if (input_ == Input::kDone) Close();
    return;
  }
  if (!written.empty()) {
    for (PendingDelivery& d : written) out_.monitor.Add(std::move(d.actions), d.end);
    if (!CheckDeliveries()) return;
    Watch();
  }
  StartWrite();
  Resume();
  MaybeFinish();
}

bool Connection::CheckDeliveries() {
  if (phase_ == Phase::kClosed) return false;
  std::vector<base::DeliveryActions> delivered;
  const DeliveryMonitor::Verdict verdict =
      out_.monitor.Check(ReadSocketState(socket_.native_handle()),
                         StreamCounts{out_.writer.written(), peer_closed_, out_.writer.blocked()},
                         DeliveryMonitor::Clock::now(), &delivered);
  for (base::DeliveryActions& a : delivered) RunDeliveryAction(parts_, a.Take(true));
  if (verdict != DeliveryMonitor::Verdict::kGoOn) {
    Close();
    return false;
  }
  if (out_.monitor.empty()) MaybeFinish();
  return phase_ != Phase::kClosed;
}

void Connection::Watch() {
  out_.monitor.Watch(out_.writer.blocked(), [self = shared_from_this()] { self->OnTick(); });
}

void Connection::OnTick() {
  if (!CheckDeliveries()) return;
  out_.monitor.Backoff();
  Watch();
}

}  // namespace netrpc::internal
