#include "platform/netrpc/connection.h"

#include <algorithm>
#include <chrono>
#include <optional>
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

}  // namespace

void Outgoing::Clear() {
  keep.clear();
  splices.clear();
  splice_bytes = 0;
  deliveries.clear();
  bytes.clear();
  if (bytes.capacity() > kKeepBufferBytes) std::string().swap(bytes);
}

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
  NotDelivered(&sending_);
  NotDelivered(&queued_);
  queued_ = Outgoing();
  // A write under way reads from sending_ until its handler has run.
  if (!writing_) sending_ = Outgoing();
  server_->Forget(shared_from_this());
}

void Connection::OnCallDone(const std::shared_ptr<PendingCall>& done) {
  --in_flight_;
  Call& call = *done->call;
  if (phase_ == Phase::kClosed) {
    if (auto action = call.TakeNotDelivered()) server_->pool.Submit(std::move(action));
    return;
  }
  const std::string& error = done->status.message();
  if (!done->status.ok() && !error.empty()) {
    // The reply record is not sent, so nothing tied to it happens.
    call.TakeAfterSend();
    if (auto action = call.TakeNotDelivered()) server_->pool.Submit(std::move(action));
    QueueReply(done->service_method, done->seq, error, nullptr, {});
  } else {
    Delivery d{call.TakeAfterSend(), call.TakeNotDelivered()};
    QueueReply(done->service_method, done->seq, "", &call.reply(), std::move(d), done);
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
    case Phase::kRpc: MaybeFinish(); break;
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
         queued_.size() + sending_.size() > server_->options.max_pending_reply_bytes;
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
    pending->status = pending->method->method.handler(pending->call.get());
    if (std::shared_ptr<DeferredState> deferral = pending->call->TakeDeferral()) {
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
          out.splice_bytes += out.splices[i].bytes.size();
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
    out.deliveries.push_back(std::move(delivery));
  }
}

void Connection::MaybeFinish() {
  if (phase_ == Phase::kRpc && input_ == Input::kDone && in_flight_ == 0 && !writing_ &&
      queued_.empty()) {
    Close();
  }
}

void Connection::StartWrite() {
  if (writing_ || queued_.empty() || phase_ == Phase::kClosed) return;
  // sending_ is empty: it takes the batch, queued_ its emptied buffers.
  std::swap(sending_, queued_);
  writing_ = true;
  auto done = [self = shared_from_this()](const std::error_code& ec, size_t) {
    self->OnWritten(ec);
  };
  const std::string& bytes = sending_.bytes;
  if (sending_.splices.empty()) {
    asio::async_write(socket_, asio::buffer(bytes), std::move(done));
    return;
  }
  // The output with the long fields put in, without copying them.
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(2 * sending_.splices.size() + 1);
  size_t at = 0;
  for (const gob::Splice& s : sending_.splices) {
    if (s.offset > at) pieces.emplace_back(bytes.data() + at, s.offset - at);
    pieces.emplace_back(s.bytes.data(), s.bytes.size());
    at = s.offset;
  }
  if (at < bytes.size()) pieces.emplace_back(bytes.data() + at, bytes.size() - at);
  asio::async_write(socket_, pieces, std::move(done));
}

void Connection::OnWritten(const std::error_code& ec) {
  writing_ = false;
  if (phase_ == Phase::kClosed) {
    // Close() settled the replies and left the batch to this handler.
    sending_ = Outgoing();
    return;
  }
  if (ec) {
    Close();
    return;
  }
  for (Delivery& d : sending_.deliveries) {
    if (d.after_send) server_->pool.Submit(std::move(d.after_send));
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
  StartWrite();
  Resume();
  MaybeFinish();
}

void Connection::NotDelivered(Outgoing* batch) {
  for (Delivery& d : batch->deliveries) {
    if (d.not_delivered) server_->pool.Submit(std::move(d.not_delivered));
  }
  batch->deliveries.clear();
}

}  // namespace netrpc::internal
