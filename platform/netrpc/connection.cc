#include "platform/netrpc/connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "platform/netrpc/http_request.h"

namespace netrpc::internal {

namespace {

using asio::ip::tcp;

// The body of an error reply: an unnamed struct without fields, which the
// peer reads and drops.
const gob::StructSchema kInvalidRequestSchema{"", {}};

// Reads per readiness event before other connections get their turn.
constexpr int kReadsPerTurn = 16;
// After answering a plain HTTP request the server half-closes and throws
// away what the peer still sends (an unread request body) so that the
// close does not reset the answer away; it gives up after this much.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// Output buffers above this size are released once written, so an idle
// connection keeps no large buffer from an earlier big reply.
constexpr size_t kKeepBufferBytes = 16 * 1024;
// Reply fields at least this long are written from the reply record itself
// rather than copied into the output buffer (a collected document can be
// hundreds of MiB).
constexpr size_t kSpliceBytes = 64 * 1024;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A streamed field is produced this much at a time, as the socket drains.
constexpr size_t kChunkBytes = 256 * 1024;
// Bytes one connection writes before other connections get their turn.
constexpr size_t kWriteBytesPerTurn = 4 << 20;
// Pieces handed to one sendmsg().
constexpr int kMaxWritePieces = 16;
// The monitor looks at a written reply's acknowledgement after 1 ms, then
// backs off to this (and to kBlockedTick when only a blocked write is
// watched for progress).
constexpr std::chrono::milliseconds kFirstTick{1};
constexpr std::chrono::milliseconds kMaxDeliveryTick{100};
constexpr std::chrono::milliseconds kBlockedTick{1000};

using Clock = std::chrono::steady_clock;

// Runs an action tied to a reply's delivery: one that throws must not take
// a call thread down with it.
std::function<void()> Guarded(std::function<void()> action) {
  return [action = std::move(action)] {
    try {
      action();
    } catch (...) {
    }
  };
}

}  // namespace

void Outgoing::Clear() {
  keep.clear();
  splices.clear();
  splice_bytes = 0;
  held_bytes = 0;
  deliveries.clear();
  bytes.clear();
  if (bytes.capacity() > kKeepBufferBytes) std::string().swap(bytes);
}

Connection::Connection(Server::Impl* server, asio::ip::tcp::socket socket)
    : server_(server), socket_(std::move(socket)), monitor_(server->io), tick_(kFirstTick) {}

void Connection::Start() {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  SetCloseOnExec(socket_.native_handle());
  ReadLoop();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (in_line_) {
    server_->budget_waiters.erase(budget_wait_);
    in_line_ = false;
  }
  input_ = Input::kDone;
  Recharge();
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  monitor_.cancel();
  for (Awaiting& a : awaiting_) {
    if (a.delivery.not_delivered)
      server_->pool.Submit(Guarded(std::move(a.delivery.not_delivered)));
  }
  awaiting_.clear();
  NotDelivered(&sending_);
  NotDelivered(&queued_);
  queued_ = Outgoing();
  // Handlers still outstanding find the connection closed and touch
  // nothing of the write.
  pieces_.clear();
  chunk_.reset();
  chunk_data_ = nullptr;
  sending_ = Outgoing();
  writing_ = false;
  server_->Forget(shared_from_this());
}

void Connection::OnCallDone(const std::shared_ptr<PendingCall>& done) {
  --in_flight_;
  Call& call = *done->call;
  if (phase_ == Phase::kClosed) {
    if (auto action = call.TakeNotDelivered()) server_->pool.Submit(Guarded(std::move(action)));
    return;
  }
  const std::string& error = done->status.message();
  Delivery d;
  try {
    if (!done->status.ok() && !error.empty()) {
      // The reply record is not sent, so nothing tied to it happens.
      call.TakeAfterSend();
      if (auto action = call.TakeNotDelivered()) server_->pool.Submit(Guarded(std::move(action)));
      QueueReply(done->service_method, done->seq, error, nullptr, {});
    } else {
      d = Delivery{call.TakeAfterSend(), call.TakeNotDelivered()};
      QueueReply(done->service_method, done->seq, "", &call.reply(), std::move(d), done);
    }
  } catch (...) {
    // No memory to encode the reply: the stream cannot go on. What the
    // batch holds so far is dropped with the connection.
    if (d.not_delivered) server_->pool.Submit(Guarded(std::move(d.not_delivered)));
    Close();
  }
}

void Connection::Flush() {
  Resume();
  StartWrite();
  MaybeFinish();
}

void Connection::ReadLoop() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (input_ != Input::kReading) return;
    if (Paused()) {
      input_ = Input::kPaused;  // Resume() reads on
      return;
    }
    const size_t room = std::min(ReadRoom(), kReadChunk);
    if (room == 0) {
      if (grant_) {
        // A grant covers any value the limits allow: a stream that holds
        // that much and decodes nothing cannot go on.
        EndStream();
        return;
      }
      // What was read is not decoded yet, and no grant is left: the peer
      // waits (TCP pushes back) until this connection's turn comes.
      input_ = Input::kBudget;
      server_->budget_waiters.push_back(shared_from_this());
      budget_wait_ = std::prev(server_->budget_waiters.end());
      in_line_ = true;
      return;
    }
    std::error_code ec;
    size_t n = socket_.read_some(asio::buffer(server_->scratch.get(), room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Recharge();  // a grant taken for this read goes back
      input_ = Input::kWaiting;
      socket_.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this()](const std::error_code& wait_ec) {
                           // Closed meanwhile (which also aborts the wait).
                           if (self->input_ != Input::kWaiting) return;
                           self->input_ = Input::kReading;
                           if (wait_ec) {
                             self->Close();
                             return;
                           }
                           self->ReadLoop();
                         });
      return;
    }
    if (ec == asio::error::eof) {
      OnEndOfInput();
      return;
    }
    if (ec) {
      Close();
      return;
    }
    received_ += n;
    // Bytes from the peer after a reply was acknowledged confirm it.
    if (!awaiting_.empty() && phase_ == Phase::kRpc) {
      CheckDeliveries();
      if (phase_ == Phase::kClosed) return;
    }
    OnData(std::string_view(server_->scratch.get(), n));
    Recharge();
  }
  // More may be waiting: let other connections run first.
  asio::post(server_->io, [self = shared_from_this()] { self->ReadLoop(); });
}

void Connection::OnData(std::string_view data) {
  switch (phase_) {
    case Phase::kHead:
      head_.append(data);
      ProcessHead();
      break;
    case Phase::kRpc:
      decoder_->Feed(data);
      PumpRpc();
      break;
    case Phase::kAnswer:
    case Phase::kDrain:
      drained_ += data.size();
      if (drained_ > kMaxDrainBytes) Close();
      break;
    case Phase::kClosed: break;
  }
}

void Connection::OnEndOfInput() {
  input_ = Input::kDone;
  switch (phase_) {
    case Phase::kHead: Close(); break;
    case Phase::kRpc:
      peer_closed_ = true;
      CheckDeliveries();
      MaybeFinish();
      break;
    // A peer may half-close right after its request: the answer goes out
    // first, and OnWritten() closes.
    case Phase::kAnswer: break;
    case Phase::kDrain: Close(); break;
    case Phase::kClosed: break;
  }
}

void Connection::Resume() {
  if (input_ != Input::kPaused || Paused()) return;
  input_ = Input::kReading;
  PumpRpc();
  Recharge();
  ReadLoop();
}

void Connection::ReadWithBudget() {
  if (input_ != Input::kBudget) return;
  input_ = Input::kReading;
  ReadLoop();
}

size_t Connection::Undecoded() const {
  switch (phase_) {
    case Phase::kHead: return head_.size();
    case Phase::kRpc: return decoder_->buffered();
    default: return 0;
  }
}

size_t Connection::ReadRoom() {
  const size_t held = Undecoded();
  if (!grant_ && server_->TakeGrant()) grant_ = true;
  const size_t cap = kUnchargedInputBytes + (grant_ ? server_->grant_bytes : 0);
  return held < cap ? cap - held : 0;
}

void Connection::Recharge() {
  const size_t held = phase_ == Phase::kClosed ? 0 : Undecoded();
  if (held != held_) {
    server_->undecoded = server_->undecoded - held_ + held;
    server_->undecoded_seen.store(server_->undecoded, std::memory_order_relaxed);
    held_ = held;
  }
  if (grant_ && held <= kUnchargedInputBytes) {
    grant_ = false;
    server_->ReturnGrant();
  }
}

void Connection::ProcessHead() {
  size_t end = FindHeadEnd(head_);
  if (end == 0) {
    if (head_.size() > kMaxRequestHeadBytes) {
      AnswerHttp(1, 431, kTextPlain, "431 Request Header Fields Too Large", false);
    }
    return;
  }
  if (end > kMaxRequestHeadBytes) {
    AnswerHttp(1, 431, kTextPlain, "431 Request Header Fields Too Large", false);
    return;
  }
  base::Result<HttpRequest> parsed = ParseRequestHead(std::string_view(head_).substr(0, end));
  if (!parsed.ok()) {
    AnswerHttp(1, 400, kTextPlain, "400 Bad Request", false);
    return;
  }
  const HttpRequest& req = *parsed;
  bool head_only = req.method == "HEAD";
  if (req.path == kRpcPath) {
    if (req.method != "CONNECT") {
      AnswerHttp(req.minor_version, 405, kTextPlain, "405 must CONNECT\n", head_only);
      return;
    }
    std::string rest = head_.substr(end);
    std::string().swap(head_);
    StartRpc(rest);
    return;
  }
  if (req.path == kDebugPath) {
    AnswerHttp(req.minor_version, 200, "text/html; charset=utf-8",
               RenderDebugPage(server_->Stats()), head_only);
    return;
  }
  AnswerHttp(req.minor_version, 404, kTextPlain, "404 page not found\n", head_only);
}

void Connection::AnswerHttp(int minor_version, int status, std::string_view content_type,
                            std::string_view body, bool head_only) {
  std::optional<std::chrono::system_clock::time_point> date;
  if (server_->options.clock) date = server_->options.clock();
  queued_.bytes = BuildResponse(minor_version, status, content_type, body, date, head_only);
  std::string().swap(head_);
  phase_ = Phase::kAnswer;
  StartWrite();
}

void Connection::StartRpc(std::string_view early_bytes) {
  phase_ = Phase::kRpc;
  decoder_ = std::make_unique<gob::Decoder>(server_->options.limits);
  encoder_ = std::make_unique<gob::Encoder>();
  queue_ = server_->pool.NewQueue();
  queued_.bytes.append(kConnectedAnswer);
  StartWrite();
  if (!early_bytes.empty()) {
    decoder_->Feed(early_bytes);
    PumpRpc();
  }
}

bool Connection::Paused() const {
  if (phase_ != Phase::kRpc) return false;
  return in_flight_ >= server_->options.max_calls_per_connection ||
         queued_.held() + sending_.held() > server_->options.max_pending_reply_bytes;
}

void Connection::PumpRpc() {
  DecodeCalls();
  server_->pool.SubmitAll(queue_, &dispatched_);
  StartWrite();
}

void Connection::DecodeCalls() {
  while (input_ != Input::kDone && !Paused()) {
    if (rpc_state_ == RpcState::kHeader) {
      base::Result<gob::Progress> r = decoder_->Decode(&header_);
      if (!r.ok()) {
        EndStream();
        return;
      }
      if (*r == gob::Progress::kNeedMore) break;
      Route();
      rpc_state_ = RpcState::kBody;
    }
    if (target_ != nullptr) {
      if (!call_) call_ = std::make_unique<Call>(*target_->method.arg, *target_->method.reply);
      base::Result<gob::Progress> r = decoder_->Decode(&call_->mutable_arg());
      if (!r.ok()) {
        call_.reset();
        if (!decoder_->healthy()) {
          // The stream cannot go on (an argument beyond the message limit,
          // say): the call learns why, then the connection ends.
          QueueReply(service_method_, seq_, r.status().message(), nullptr, {});
          EndStream();
          return;
        }
        // The argument does not fit the method: the call fails, the
        // stream goes on.
        QueueReply(service_method_, seq_, r.status().message(), nullptr, {});
      } else if (*r == gob::Progress::kNeedMore) {
        break;
      } else {
        Dispatch();
      }
    } else {
      base::Result<gob::Progress> r = decoder_->Skip();
      if (!r.ok()) {
        EndStream();
        return;
      }
      if (*r == gob::Progress::kNeedMore) break;
      QueueReply(service_method_, seq_, route_error_, nullptr, {});
    }
    rpc_state_ = RpcState::kHeader;
  }
  if (input_ != Input::kDone && decoder_->buffered() > MaxBuffered()) {
    EndStream();
  }
}

size_t Connection::MaxBuffered() const {
  const gob::Limits& l = server_->options.limits;
  return l.max_message_bytes * (l.max_value_messages + 1) + l.max_definition_bytes + kReadChunk;
}

void Connection::Route() {
  service_method_ = std::string(header_.GetString("ServiceMethod"));
  seq_ = header_.GetUint("Seq");
  target_ = nullptr;
  route_error_.clear();
  size_t dot = service_method_.rfind('.');
  if (dot == std::string::npos) {
    route_error_ = "rpc: service/method request ill-formed: " + service_method_;
    return;
  }
  std::string_view service = std::string_view(service_method_).substr(0, dot);
  std::string_view method = std::string_view(service_method_).substr(dot + 1);
  auto s = server_->services.find(service);
  if (s == server_->services.end()) {
    route_error_ = "rpc: can't find service " + service_method_;
    return;
  }
  auto m = s->second->methods.find(method);
  if (m == s->second->methods.end()) {
    route_error_ = "rpc: can't find method " + service_method_;
    return;
  }
  target_ = m->second.get();
}

void Connection::Dispatch() {
  auto pending = std::make_shared<PendingCall>();
  pending->method = target_;
  pending->service_method = service_method_;
  pending->seq = seq_;
  pending->call = std::move(call_);
  target_->calls.fetch_add(1, std::memory_order_relaxed);
  ++in_flight_;
  dispatched_.push_back([self = shared_from_this(), pending] {
    bool threw = false;
    try {
      pending->status = pending->method->method.handler(pending->call.get());
    } catch (...) {
      // The last resort at the call boundary: the call fails, the server
      // lives.
      pending->status = base::Status::Error(kInternalErrorText);
      threw = true;
    }
    if (std::shared_ptr<DeferredState> deferral = pending->call->TakeDeferral()) {
      // A method that threw after deferring is answered with its error now;
      // a later Finish() from whoever holds the reply does nothing.
      if (threw) deferral->Finish(pending->status);
      // The method answers later (DeferredReply::Finish), from any thread;
      // this thread goes on with other calls. The call counts as running
      // until then.
      deferral->SetSink(
          [completer = self->server_->completer, self, pending](base::Status status) mutable {
            pending->status = std::move(status);
            completer->Complete(std::move(self), std::move(pending));
          });
      return;
    }
    self->server_->Complete(self, pending);
  });
}

void Connection::EndStream() {
  input_ = Input::kDone;
  call_.reset();
  MaybeFinish();
}

void Connection::QueueReply(const std::string& service_method, uint64_t seq, std::string_view error,
                            const gob::Record* reply, Delivery delivery,
                            std::shared_ptr<PendingCall> call) {
  gob::Record header(ResponseSchema());
  header.SetStringRef("ServiceMethod", service_method);
  header.SetUint("Seq", seq);
  header.SetStringRef("Error", error);
  Outgoing& out = queued_;
  server_->NumberTypes(ResponseSchema(), encoder_.get(), &numbered_types_);
  encoder_->Encode(header, &out.bytes);
  if (reply != nullptr) {
    server_->NumberTypes(reply->schema(), encoder_.get(), &numbered_types_);
    if (call != nullptr) {
      const size_t before = out.splices.size();
      encoder_->Encode(*reply, &out.bytes, kSpliceBytes, &out.splices);
      if (out.splices.size() > before) {
        for (size_t i = before; i < out.splices.size(); ++i) {
          out.splice_bytes += out.splices[i].size();
          if (out.splices[i].source == nullptr) out.held_bytes += out.splices[i].size();
        }
        out.keep.push_back(std::move(call));
      }
    } else {
      encoder_->Encode(*reply, &out.bytes);
    }
  } else {
    server_->NumberTypes(kInvalidRequestSchema, encoder_.get(), &numbered_types_);
    encoder_->Encode(gob::Record(kInvalidRequestSchema), &out.bytes);
  }
  if (delivery.after_send || delivery.not_delivered) {
    delivery.end = out.size();
    out.deliveries.push_back(std::move(delivery));
  }
}

void Connection::MaybeFinish() {
  if (phase_ == Phase::kRpc && input_ == Input::kDone && in_flight_ == 0 && !writing_ &&
      queued_.empty() && awaiting_.empty()) {
    Close();
  }
}

void Connection::StartWrite() {
  if (writing_ || queued_.empty() || phase_ == Phase::kClosed) return;
  // sending_ is empty: it takes the batch, queued_ its emptied buffers.
  std::swap(sending_, queued_);
  writing_ = true;
  batch_start_ = written_;
  last_progress_ = Clock::now();
  if (!sending_.deliveries.empty()) {
    // A look at the socket before the first byte goes: what the peer sends
    // from here on may come after it has these replies, what it sent
    // before cannot (a peer on the same machine may read and answer before
    // the write call has even returned).
    if (awaiting_.empty()) {
      const SocketState st = ReadSocketState();
      input_seen_ = received_ + st.unread;
      closed_seen_ = peer_closed_ || st.peer_closed;
    } else {
      CheckDeliveries();
      if (phase_ == Phase::kClosed) return;
    }
  }
  // The output in order: the encoded bytes with the long fields put in at
  // their offsets, without copying them.
  const std::string& bytes = sending_.bytes;
  pieces_.clear();
  size_t at = 0;
  for (const gob::Splice& s : sending_.splices) {
    if (s.offset > at) pieces_.push_back({bytes.data() + at, s.offset - at, nullptr});
    if (s.size() > 0) pieces_.push_back({s.bytes.data(), s.size(), s.source});
    at = s.offset;
  }
  if (at < bytes.size()) pieces_.push_back({bytes.data() + at, bytes.size() - at, nullptr});
  piece_ = 0;
  piece_done_ = 0;
  chunk_size_ = chunk_sent_ = 0;
  WriteLoop();
}

void Connection::WriteLoop() {
  if (phase_ == Phase::kClosed || !writing_) return;
  blocked_ = false;
  const int fd = socket_.native_handle();
  size_t budget = kWriteBytesPerTurn;
  while (piece_ < pieces_.size()) {
    iovec iov[kMaxWritePieces];
    int count = 0;
    size_t offset = piece_done_;
    for (size_t i = piece_; i < pieces_.size() && count < kMaxWritePieces; ++i, offset = 0) {
      const Piece& p = pieces_[i];
      if (p.source != nullptr) {
        // One chunk at a time, and only for the piece the socket has
        // reached: what goes after it waits for the next call.
        if (i != piece_) break;
        if (chunk_sent_ == chunk_size_ && !FillChunk()) {
          Close();
          return;
        }
        iov[count++] = {const_cast<char*>(chunk_data_) + chunk_sent_, chunk_size_ - chunk_sent_};
        break;
      }
      iov[count++] = {const_cast<char*>(p.data) + offset, p.size - offset};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_ = true;
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](const std::error_code& ec) {
                             if (self->phase_ == Phase::kClosed) return;
                             if (ec) {
                               self->Close();
                               return;
                             }
                             self->WriteLoop();
                           });
        ArmMonitor();
        return;
      }
      Close();  // a reset, or a broken pipe: nothing more reaches the peer
      return;
    }
    const size_t written = static_cast<size_t>(n);
    written_ += written;
    last_progress_ = Clock::now();
    Advance(written);
    if (written >= budget && piece_ < pieces_.size()) {
      asio::post(server_->io, [self = shared_from_this()] { self->WriteLoop(); });
      return;
    }
    budget -= std::min(budget, written);
  }
  OnWritten();
}

void Connection::Advance(size_t n) {
  while (n > 0 && piece_ < pieces_.size()) {
    const Piece& p = pieces_[piece_];
    const size_t k = std::min(n, p.size - piece_done_);
    if (p.source != nullptr) chunk_sent_ += k;
    piece_done_ += k;
    n -= k;
    if (piece_done_ == p.size) {
      ++piece_;
      piece_done_ = 0;
      chunk_size_ = chunk_sent_ = 0;
    }
  }
}

bool Connection::FillChunk() {
  const Piece& p = pieces_[piece_];
  const size_t want = std::min(kChunkBytes, p.size - piece_done_);
  if (p.source->lends()) {
    // Written from the source's memory: no copy on our side.
    const std::span<const char> lent = p.source->Lend(want);
    if (lent.empty()) return false;
    chunk_data_ = lent.data();
    chunk_size_ = std::min(lent.size(), want);
    chunk_sent_ = 0;
    return true;
  }
  if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkBytes);
  chunk_data_ = chunk_.get();
  size_t have = 0;
  while (have < want) {
    const size_t n = p.source->Fill(chunk_.get() + have, want - have);
    if (n == 0) return false;
    have += n;
  }
  chunk_size_ = have;
  chunk_sent_ = 0;
  return true;
}

void Connection::OnWritten() {
  writing_ = false;
  blocked_ = false;
  pieces_.clear();
  chunk_.reset();
  chunk_data_ = nullptr;
  const bool awaiting_more = !sending_.deliveries.empty();
  for (Delivery& d : sending_.deliveries) {
    d.end += batch_start_;
    awaiting_.emplace_back();
    awaiting_.back().delivery = std::move(d);
  }
  sending_.Clear();
  if (phase_ == Phase::kAnswer) {
    phase_ = Phase::kDrain;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Otherwise the read side drains on until the peer closes.
    if (input_ == Input::kDone) Close();
    return;
  }
  if (awaiting_more) {
    tick_ = kFirstTick;
    CheckDeliveries();
    if (phase_ == Phase::kClosed) return;
    ArmMonitor();
  }
  StartWrite();
  Resume();
  MaybeFinish();
}

Connection::SocketState Connection::ReadSocketState() {
  SocketState st;
  const int fd = socket_.native_handle();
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
  value = 0;
  if (::ioctl(fd, SIOCINQ, &value) == 0 && value > 0) st.unread = static_cast<uint64_t>(value);
  return st;
}

void Connection::CheckDeliveries() {
  if (awaiting_.empty() || phase_ == Phase::kClosed) return;
  const SocketState st = ReadSocketState();
  if (st.reset) {
    Close();
    return;
  }
  const Clock::time_point now = Clock::now();
  const uint64_t acked = written_ - std::min<uint64_t>(st.unacked, written_);
  if (acked > acked_) {
    acked_ = acked;
    last_progress_ = now;
  }
  const uint64_t input = received_ + st.unread;
  const bool closed = peer_closed_ || st.peer_closed;
  for (Awaiting& a : awaiting_) {
    if (a.acked) continue;
    if (a.delivery.end > acked) break;
    a.acked = true;
    a.acked_at = now;
    // What came since the last look may have come with the acknowledgement
    // or after it, and counts; what was there before does not.
    a.input_mark = input_seen_;
    a.closed_before = closed_seen_;
  }
  input_seen_ = input;
  closed_seen_ = closed;
  // Later replies were acknowledged no earlier than those before them, so
  // the first one not confirmed holds up the rest.
  const auto wait = server_->options.delivery_confirm_wait;
  while (!awaiting_.empty()) {
    Awaiting& a = awaiting_.front();
    const bool confirmed = a.acked && (input > a.input_mark || (closed && !a.closed_before) ||
                                       now - a.acked_at >= wait);
    if (!confirmed) break;
    if (a.delivery.after_send) server_->pool.Submit(Guarded(std::move(a.delivery.after_send)));
    awaiting_.pop_front();
  }
  if (awaiting_.empty()) MaybeFinish();
}

void Connection::ArmMonitor() {
  if (phase_ == Phase::kClosed || (awaiting_.empty() && !blocked_)) return;
  const Clock::time_point when = Clock::now() + tick_;
  if (monitoring_ && monitor_.expiry() <= when) return;
  monitoring_ = true;
  monitor_.expires_at(when);  // an earlier arming's wait ends, aborted
  const uint64_t generation = ++monitor_generation_;
  monitor_.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
    if (generation != self->monitor_generation_) return;
    self->monitoring_ = false;
    if (ec || self->phase_ == Phase::kClosed) return;
    self->OnTick();
  });
}

void Connection::OnTick() {
  CheckDeliveries();
  if (phase_ == Phase::kClosed) return;
  // Progress: pending output (a blocked write, or bytes the peer has not
  // acknowledged) that stays where it is for the limit ends the connection.
  const Clock::time_point now = Clock::now();
  const SocketState st = ReadSocketState();
  const uint64_t acked = written_ - std::min<uint64_t>(st.unacked, written_);
  if (acked > acked_) {
    acked_ = acked;
    last_progress_ = now;
  }
  const bool pending = blocked_ || st.unacked > 0;
  if (pending && now - last_progress_ >= server_->options.output_progress_limit) {
    Close();
    return;
  }
  const auto cap = awaiting_.empty() ? kBlockedTick : kMaxDeliveryTick;
  tick_ = std::min<std::chrono::milliseconds>(tick_ * 2, cap);
  ArmMonitor();
}

void Connection::NotDelivered(Outgoing* batch) {
  for (Delivery& d : batch->deliveries) {
    if (d.not_delivered) server_->pool.Submit(Guarded(std::move(d.not_delivered)));
  }
  batch->deliveries.clear();
}

}  // namespace netrpc::internal
