#include "platform/netrpc/connection.h"

#include <fcntl.h>
#include <netinet/tcp.h>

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

// Reads per turn before other connections get theirs.
constexpr int kReadsPerTurn = 16;
// Bytes read from a socket per system call: no more than the server's
// scratch buffer.
constexpr size_t kReadChunk = 64 * 1024;
// Quick calls run per turn before other connections get theirs: a peer
// that floods them delays another by a few milliseconds at most.
constexpr int kQuickCallsPerTurn = 32;
// After answering a plain HTTP request the server half-closes and throws
// away what the peer still sends (an unread request body) so that the
// close does not reset the answer away; it gives up after this much.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// Reply fields at least this long are written from the reply record itself
// rather than copied into the output buffer (a collected document can be
// hundreds of MiB).
constexpr size_t kSpliceBytes = 64 * 1024;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Connection::Connection(ConnectionHost& host, asio::ip::tcp::socket socket)
    : host_(host),
      socket_(std::move(socket)),
      account_([this] {
        // The budget's line moved on to this connection: it reads on in a
        // handler of its own (the grant came from another connection's
        // read).
        asio::post(host_.io(), [self = shared_from_this()] {
          if (self->input_ != Input::kBudget) return;
          self->input_ = Input::kReading;
          self->quick_calls_ = 0;
          self->ReadLoop();
        });
      }),
      monitor_(host.io(), host.options().delivery_confirm_wait,
               host.options().output_progress_limit) {}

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
  input_ = Input::kDone;
  host_.budget().Close(account_);
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  for (base::DeliveryActions& a : monitor_.TakeAll()) RunAction(a.Take(false));
  for (base::DeliveryActions& a : writer_.Abandon()) RunAction(a.Take(false));
  host_.Closed(*this);
}

bool Connection::Idle() const {
  switch (phase_) {
    case Phase::kHead:
    case Phase::kAnswer:
    case Phase::kDrain: return true;
    case Phase::kRpc: return OwesNothing() && !HoldsPartOfACall();
    case Phase::kClosed: return false;
  }
  return false;
}

std::optional<Connection::Clock::time_point> Connection::UnfinishedCallSince() const {
  // Whole calls held back for their turn are no unfinished call.
  if (phase_ != Phase::kRpc || undecoded_calls_ || !OwesNothing()) return std::nullopt;
  return unfinished_since_;
}

bool Connection::OwesNothing() const {
  return in_flight_ == 0 && writer_.idle() && monitor_.empty();
}

bool Connection::HoldsPartOfACall() const {
  return decoder_->buffered() > 0 || rpc_state_ == RpcState::kBody;
}

void Connection::OnCallDone(const std::shared_ptr<PendingCall>& done) {
  --in_flight_;
  Call& call = *done->call;
  if (phase_ == Phase::kClosed) {
    RunAction(call.delivery().Take(false));
    return;
  }
  const std::string& error = done->status.message();
  try {
    if (!done->status.ok() && !error.empty()) {
      // The reply record is not sent, so nothing tied to it happens.
      RunAction(call.delivery().Take(false));
      QueueReply(done->service_method, done->seq, error, nullptr);
    } else {
      QueueReply(done->service_method, done->seq, "", &call.reply(), &call.delivery(), done);
    }
  } catch (...) {
    // No memory to encode the reply: the stream cannot go on. What the
    // batch holds so far is dropped with the connection; the actions are
    // still the call's (QueueReply takes them last, when nothing can fail).
    RunAction(call.delivery().Take(false));
    Close();
  }
}

void Connection::Flush() {
  quick_calls_ = 0;
  Resume();
  StartWrite();
  MaybeFinish();
}

void Connection::RunAction(std::function<void()> action) {
  RunDeliveryAction(host_.pool(), std::move(action));
}

// ---- Input ----

void Connection::ReadLoop() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (input_ != Input::kReading) return;
    // Calls read before come first: those a pause or the end of a turn held
    // back.
    if (undecoded_calls_) {
      PumpRpc();
      Recharge();
      if (input_ != Input::kReading) return;
    }
    if (Paused()) {
      input_ = Input::kPaused;  // Resume() reads on
      return;
    }
    // This turn's quick calls are spent: the rest wait for the next turn.
    if (undecoded_calls_) break;
    const std::span<char> scratch = host_.scratch();
    const size_t room =
        std::min({host_.budget().Room(account_, Undecoded()), kReadChunk, scratch.size()});
    if (room == 0) {
      if (host_.budget().holds_grant(account_)) {
        // A grant covers any value the limits allow: a stream that holds
        // that much and decodes nothing cannot go on.
        EndStream();
        return;
      }
      // What was read is not decoded yet, and no grant is left: the peer
      // waits (TCP pushes back) until this connection's turn comes.
      input_ = Input::kBudget;
      host_.budget().Wait(account_);
      return;
    }
    std::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(scratch.data(), room), ec);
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
                           self->quick_calls_ = 0;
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
    OnData(std::string_view(scratch.data(), n));
    Recharge();
  }
  // More may be waiting: let other connections run first.
  asio::post(host_.io(), [self = shared_from_this()] { self->NextTurn(); });
}

void Connection::NextTurn() {
  quick_calls_ = 0;
  ReadLoop();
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
      if (!monitor_.empty() && !CheckDeliveries()) return;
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
  ReadLoop();
}

size_t Connection::Undecoded() const {
  switch (phase_) {
    case Phase::kHead: return head_.size();
    case Phase::kRpc: return decoder_->buffered();
    default: return 0;
  }
}

void Connection::Recharge() {
  if (phase_ != Phase::kClosed) host_.budget().Update(account_, Undecoded());
}

// ---- HTTP front ----

void Connection::ProcessHead() {
  const size_t end = FindHeadEnd(head_);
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
  const bool head_only = req.method == "HEAD";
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
  if (const Page* page = host_.FindPage(req.path)) {
    AnswerHttp(req.minor_version, 200, page->content_type, page->render(), head_only);
    return;
  }
  AnswerHttp(req.minor_version, 404, kTextPlain, "404 page not found\n", head_only);
}

void Connection::AnswerHttp(int minor_version, int status, std::string_view content_type,
                            std::string_view body, bool head_only) {
  std::optional<std::chrono::system_clock::time_point> date;
  if (host_.options().clock) date = host_.options().clock();
  writer_.next().bytes = BuildResponse(minor_version, status, content_type, body, date, head_only);
  std::string().swap(head_);
  phase_ = Phase::kAnswer;
  StartWrite();
}

// ---- RPC stream ----

void Connection::StartRpc(std::string_view early_bytes) {
  phase_ = Phase::kRpc;
  host_.StreamStarted(*this);
  decoder_ = std::make_unique<gob::Decoder>(host_.options().limits);
  encoder_ = std::make_unique<gob::Encoder>();
  queue_ = host_.pool().NewQueue();
  writer_.next().bytes.append(kConnectedAnswer);
  StartWrite();
  if (!early_bytes.empty()) {
    decoder_->Feed(early_bytes);
    PumpRpc();
  }
}

bool Connection::Paused() const {
  if (phase_ != Phase::kRpc) return false;
  const ServerOptions& options = host_.options();
  return in_flight_ >= options.max_calls_per_connection ||
         writer_.held() > options.max_pending_reply_bytes;
}

void Connection::PumpRpc() {
  DecodeCalls();
  if (!HoldsPartOfACall()) {
    unfinished_since_.reset();
  } else if (!unfinished_since_) {
    unfinished_since_ = Clock::now();
  }
  host_.pool().SubmitAll(queue_, &dispatched_);
  StartWrite();
}

void Connection::DecodeCalls() {
  undecoded_calls_ = false;
  while (input_ != Input::kDone && phase_ == Phase::kRpc) {
    if (Paused() || quick_calls_ >= kQuickCallsPerTurn) {
      undecoded_calls_ = true;  // perhaps: the decoder has not looked yet
      break;
    }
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
        // The argument does not fit the method: the call fails. When the
        // stream cannot go on either (an argument beyond the message
        // limit, say), the call learns why, then the connection ends.
        QueueReply(service_method_, seq_, r.status().message(), nullptr);
        if (!decoder_->healthy()) {
          EndStream();
          return;
        }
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
      QueueReply(service_method_, seq_, route_error_, nullptr);
    }
    rpc_state_ = RpcState::kHeader;
  }
  const gob::Limits& l = host_.options().limits;
  // What a healthy stream can hold undecoded: the largest value with its
  // definitions, and one read.
  const size_t max_buffered =
      l.max_message_bytes * (l.max_value_messages + 1) + l.max_definition_bytes + kReadChunk;
  if (input_ != Input::kDone && decoder_->buffered() > max_buffered) EndStream();
}

void Connection::Route() {
  service_method_ = std::string(header_.GetString("ServiceMethod"));
  seq_ = header_.GetUint("Seq");
  route_error_.clear();
  target_ = host_.router().Route(service_method_, &route_error_);
}

void Connection::Dispatch() {
  auto pending = std::make_shared<PendingCall>();
  pending->method = target_;
  pending->service_method = service_method_;
  pending->seq = seq_;
  pending->call = std::move(call_);
  target_->calls.fetch_add(1, std::memory_order_relaxed);
  ++in_flight_;
  if (target_->method.quick) {
    ++quick_calls_;
    if (RunMethod(pending)) OnCallDone(pending);
    return;
  }
  dispatched_.push_back([self = shared_from_this(), pending] {
    if (self->RunMethod(pending)) self->host_.completions()->Post(self, pending);
  });
}

// On the loop for a quick method, else on a call thread: touches only the
// call and what never changes.
bool Connection::RunMethod(const std::shared_ptr<PendingCall>& pending) {
  bool threw = false;
  try {
    pending->status = pending->method->method.handler(pending->call.get());
  } catch (...) {
    // The last resort at the call boundary: the call fails, the server
    // lives.
    pending->status = base::Status::Error(kInternalErrorText);
    threw = true;
  }
  std::shared_ptr<DeferredState> deferral = pending->call->TakeDeferral();
  if (deferral == nullptr) return true;
  // A method that threw after deferring is answered with its error now; a
  // later Finish() from whoever holds the reply does nothing.
  if (threw) deferral->Finish(pending->status);
  // The method answers later (DeferredReply::Finish), from any thread; the
  // call counts as running until then. Answered already: now. The deferral
  // does not keep the connection: whoever finishes it may do so after the
  // server and its loop are gone, and a connection must end on the loop.
  base::Status early;
  const bool later = deferral->Attach(
      [completions = host_.completions(), connection = weak_from_this(),
       pending](base::Status status) mutable {
        pending->status = std::move(status);
        completions->Post(connection.lock(), std::move(pending));
      },
      &early);
  if (later) return false;
  pending->status = std::move(early);
  return true;
}

void Connection::EndStream() {
  input_ = Input::kDone;
  call_.reset();
  MaybeFinish();
}

void Connection::QueueReply(const std::string& service_method, uint64_t seq, std::string_view error,
                            const gob::Record* reply, base::DeliveryActions* actions,
                            std::shared_ptr<const void> owner) {
  gob::Record header(ResponseSchema());
  header.SetStringRef("ServiceMethod", service_method);
  header.SetUint("Seq", seq);
  header.SetStringRef("Error", error);
  Outgoing& out = writer_.next();
  host_.NumberTypes(ResponseSchema(), encoder_.get(), &numbered_types_);
  encoder_->Encode(header, &out.bytes);
  if (reply != nullptr) {
    host_.NumberTypes(reply->schema(), encoder_.get(), &numbered_types_);
    if (owner != nullptr) {
      const size_t first = out.splices.size();
      encoder_->Encode(*reply, &out.bytes, kSpliceBytes, &out.splices);
      out.AddSplices(first, std::move(owner));
    } else {
      encoder_->Encode(*reply, &out.bytes);
    }
  } else {
    host_.NumberTypes(kInvalidRequestSchema, encoder_.get(), &numbered_types_);
    encoder_->Encode(gob::Record(kInvalidRequestSchema), &out.bytes);
  }
  if (actions != nullptr && !actions->empty()) {
    PendingDelivery& d = out.deliveries.emplace_back();
    d.end = out.size();
    d.actions = std::move(*actions);
  }
}

void Connection::MaybeFinish() {
  if (phase_ == Phase::kRpc && input_ == Input::kDone && in_flight_ == 0 && writer_.idle() &&
      monitor_.empty()) {
    Close();
  }
}

// ---- Output and delivery ----

void Connection::StartWrite() {
  if (phase_ == Phase::kClosed || !writer_.Begin()) return;
  monitor_.WriteStarted(DeliveryMonitor::Clock::now());
  // A look at the socket before the first byte goes: a close of the peer's
  // seen from here on may come after it has these replies, one seen before
  // cannot (a peer on the same machine may read and close before the write
  // call has even returned).
  if (writer_.writing_deliveries() && !CheckDeliveries()) return;
  WriteLoop();
}

void Connection::WriteLoop() {
  if (phase_ == Phase::kClosed || !writer_.writing()) return;
  switch (writer_.Write(socket_.native_handle())) {
    case ReplyWriter::Progress::kDone: OnWritten(); return;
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
      asio::post(host_.io(), [self = shared_from_this()] { self->WriteLoop(); });
      return;
    case ReplyWriter::Progress::kFailed:
      Close();  // nothing more reaches the peer
      return;
  }
}

void Connection::OnWritten() {
  std::vector<PendingDelivery> written = writer_.Finish();
  if (phase_ == Phase::kAnswer) {
    phase_ = Phase::kDrain;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Otherwise the read side drains on until the peer closes.
    if (input_ == Input::kDone) Close();
    return;
  }
  if (!written.empty()) {
    for (PendingDelivery& d : written) monitor_.Add(std::move(d.actions), d.end);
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
      monitor_.Check(ReadSocketState(socket_.native_handle()),
                     StreamCounts{writer_.written(), peer_closed_, writer_.blocked()},
                     DeliveryMonitor::Clock::now(), &delivered);
  for (base::DeliveryActions& a : delivered) RunAction(a.Take(true));
  if (verdict != DeliveryMonitor::Verdict::kGoOn) {
    Close();
    return false;
  }
  if (monitor_.empty()) MaybeFinish();
  return phase_ != Phase::kClosed;
}

void Connection::Watch() {
  monitor_.Watch(writer_.blocked(), [self = shared_from_this()] { self->OnTick(); });
}

void Connection::OnTick() {
  if (!CheckDeliveries()) return;
  monitor_.Backoff();
  Watch();
}

}  // namespace netrpc::internal
