#include "platform/netrpc/connection.h"

#include <fcntl.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <utility>

#include "platform/netrpc/http_request.h"

namespace netrpc::internal {

namespace {

using asio::ip::tcp;

// Reads per turn before other connections get theirs.
constexpr int kReadsPerTurn = 16;
// Bytes read from a socket per system call: no more than the server's
// scratch buffer.
constexpr size_t kReadChunk = 64 * 1024;
// After answering a plain HTTP request the server half-closes and throws
// away what the peer still sends (an unread request body) so that the
// close does not reset the answer away; it gives up after this much.
constexpr size_t kMaxDrainBytes = 256 * 1024;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Runs a method body on a thread of the pool. The last resort at the call
// boundary: a body that throws fails its call, the server lives.
void RunMethod(PendingCall& pending) {
  try {
    pending.status = pending.method->method.handler(pending.call.get());
  } catch (...) {
    pending.status = base::Status::Error(kInternalErrorText);
  }
}

}  // namespace

Connection::Connection(ServerParts& parts, asio::ip::tcp::socket socket)
    : parts_(parts),
      socket_(std::move(socket)),
      account_([this] {
        // The budget's line moved on to this connection: it reads on in a
        // handler of its own (the grant came from another connection's
        // read).
        asio::post(parts_.io, [self = shared_from_this()] {
          if (self->input_ != Input::kBudget) return;
          self->input_ = Input::kReading;
          self->ReadLoop();
        });
      }),
      out_{ReplyWriter(),
           DeliveryMonitor(parts.io, parts.options.delivery_confirm_wait,
                           parts.options.output_progress_limit),
           nullptr} {}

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
  parts_.budget.Close(account_);
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  for (base::DeliveryActions& a : out_.monitor.TakeAll()) RunDeliveryAction(parts_, a.Take(false));
  for (base::DeliveryActions& a : out_.writer.Abandon()) RunDeliveryAction(parts_, a.Take(false));
  parts_.admission.Remove(*this);
  --parts_.open;
}

bool Connection::Idle() const {
  switch (phase_) {
    case Phase::kHead:
    case Phase::kAnswer:
    case Phase::kDrain: return true;
    case Phase::kRpc: return OwesNothing() && !rpc_->HoldsPartOfACall();
    case Phase::kClosed: return false;
  }
  return false;
}

std::optional<Connection::Clock::time_point> Connection::UnfinishedCallSince() const {
  // Whole calls held back for their turn are no unfinished call.
  if (phase_ != Phase::kRpc || undecoded_calls_ || !OwesNothing()) return std::nullopt;
  return rpc_->unfinished_since();
}

bool Connection::OwesNothing() const {
  return rpc_->in_flight == 0 && out_.writer.idle() && out_.monitor.empty();
}

// ---- Input ----

void Connection::ReadLoop() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (input_ != Input::kReading) return;
    // Calls read before come first: those a pause held back.
    if (undecoded_calls_) {
      PumpRpc();
      Recharge();
      if (input_ != Input::kReading) return;
    }
    if (Paused()) {
      input_ = Input::kPaused;  // Resume() reads on
      return;
    }
    const std::span<char> scratch = parts_.scratch;
    const size_t room =
        std::min({parts_.budget.Room(account_, Undecoded()), kReadChunk, scratch.size()});
    if (room == 0) {
      if (parts_.budget.holds_grant(account_)) {
        // A grant covers any value the limits allow: a stream that holds
        // that much and decodes nothing cannot go on.
        EndStream();
        return;
      }
      // What was read is not decoded yet, and no grant is left: the peer
      // waits (TCP pushes back) until this connection's turn comes.
      input_ = Input::kBudget;
      parts_.budget.Wait(account_);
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
  asio::post(parts_.io, [self = shared_from_this()] { self->ReadLoop(); });
}

void Connection::OnData(std::string_view data) {
  switch (phase_) {
    case Phase::kHead:
      head_.bytes.append(data);
      ProcessHead();
      break;
    case Phase::kRpc:
      rpc_->Feed(data);
      PumpRpc();
      break;
    case Phase::kAnswer:
    case Phase::kDrain:
      head_.drained += data.size();
      if (head_.drained > kMaxDrainBytes) Close();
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
      if (!out_.monitor.empty() && !CheckDeliveries()) return;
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
    case Phase::kHead: return head_.bytes.size();
    case Phase::kRpc: return rpc_->buffered() + argument_bytes_;
    default: return 0;
  }
}

void Connection::Recharge() {
  if (phase_ != Phase::kClosed) parts_.budget.Update(account_, Undecoded());
}

// ---- HTTP front ----

void Connection::ProcessHead() {
  const std::string& head = head_.bytes;
  const size_t end = FindHeadEnd(head);
  if (end == 0) {
    if (head.size() > kMaxRequestHeadBytes) {
      AnswerHttp(1, 431, kTextPlain, "431 Request Header Fields Too Large", false);
    }
    return;
  }
  if (end > kMaxRequestHeadBytes) {
    AnswerHttp(1, 431, kTextPlain, "431 Request Header Fields Too Large", false);
    return;
  }
  base::Result<HttpRequest> parsed = ParseRequestHead(std::string_view(head).substr(0, end));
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
    std::string rest = head.substr(end);
    std::string().swap(head_.bytes);
    StartRpc(rest);
    return;
  }
  auto page = parts_.pages.find(req.path);
  if (page == parts_.pages.end()) {
    AnswerHttp(req.minor_version, 404, kTextPlain, "404 page not found\n", head_only);
    return;
  }
  // Rendered on the pool (a page may read files), answered here when it
  // comes back; input is thrown away meanwhile.
  std::string().swap(head_.bytes);
  phase_ = Phase::kAnswer;
  const Page* shown = &page->second;
  const int minor = req.minor_version;
  auto answer = [self = weak_from_this(), shown, minor, head_only](int status, std::string body) {
    auto c = self.lock();
    if (c == nullptr || c->phase_ != Phase::kAnswer) return;
    c->AnswerHttp(minor, status, status == 200 ? shown->content_type : kTextPlain, body, head_only);
  };
  const bool queued = parts_.renders->Submit([events = parts_.events, shown, answer] {
    int status = 200;
    std::string body;
    try {
      body = shown->render();
    } catch (...) {
      status = 500;
      body = "500 Internal Server Error\n";
    }
    events->Post(
        [answer, status, body = std::move(body)]() mutable { answer(status, std::move(body)); });
  });
  if (!queued) answer(503, "503 Service Unavailable\n");
}

void Connection::AnswerHttp(int minor_version, int status, std::string_view content_type,
                            std::string_view body, bool head_only) {
  std::optional<std::chrono::system_clock::time_point> date;
  if (parts_.options.clock) date = parts_.options.clock();
  out_.writer.next().bytes =
      BuildResponse(minor_version, status, content_type, body, date, head_only);
  std::string().swap(head_.bytes);
  phase_ = Phase::kAnswer;
  StartWrite();
}

// ---- RPC stream ----

void Connection::StartRpc(std::string_view early_bytes) {
  phase_ = Phase::kRpc;
  parts_.admission.StreamStarted(*this);
  rpc_ = std::make_unique<RpcStream>(
      parts_.options.limits, parts_.router, parts_.types,
      parts_.pool.NewQueue(parts_.options.max_running_calls_per_connection, parts_.group));
  // A streamed field's source with no bytes ready calls this (from any
  // thread) once it has them: the loop writes on.
  out_.source_ready = [events = parts_.events, self = weak_from_this()] {
    events->Post([self] {
      if (std::shared_ptr<Connection> c = self.lock()) c->WriteLoop();
    });
  };
  out_.writer.next().bytes.append(kConnectedAnswer);
  StartWrite();
  if (!early_bytes.empty()) {
    rpc_->Feed(early_bytes);
    PumpRpc();
  }
}

bool Connection::Paused() const {
  if (phase_ != Phase::kRpc) return false;
  const ServerOptions& options = parts_.options;
  return rpc_->in_flight >= options.max_calls_per_connection ||
         out_.writer.held() > options.max_pending_reply_bytes || argument_bytes_ > 0;
}

void Connection::PumpRpc() {
  undecoded_calls_ = false;
  while (input_ != Input::kDone && phase_ == Phase::kRpc) {
    if (Paused()) {
      undecoded_calls_ = true;  // perhaps: the decoder has not looked yet
      break;
    }
    std::shared_ptr<PendingCall> call;
    const RpcStream::Step step = rpc_->Next(&call, &out_.writer.next());
    if (step == RpcStream::Step::kNeedMore) break;
    if (step == RpcStream::Step::kEnd) {
      EndStream();
      break;
    }
    if (step == RpcStream::Step::kCall) Dispatch(std::move(call));
  }
  if (input_ != Input::kDone && rpc_->Overfull(kReadChunk)) EndStream();
  HandOver();
  if (phase_ != Phase::kRpc) return;
  rpc_->NoteUnfinished(RpcStream::Clock::now());
  StartWrite();
}

void Connection::Dispatch(std::shared_ptr<PendingCall> call) {
  ++rpc_->in_flight;
  if (call->argument_bytes > parts_.budget.own_bytes()) {
    call->argument_charged = true;
    argument_bytes_ += call->argument_bytes;
  }
  decoded_.push_back(std::move(call));
}

tasks::Queue& Connection::QueueOf(const PendingCall& call) const {
  return call.method->queue != nullptr ? *call.method->queue : *rpc_->calls();
}

void Connection::HandOver() {
  // The calls decoded together go to the pool together: one hand-over for
  // each run of calls bound for the same queue.
  std::vector<std::function<void()>> works;
  for (size_t from = 0; from < decoded_.size();) {
    tasks::Queue& queue = QueueOf(*decoded_[from]);
    works.clear();
    size_t to = from;
    for (; to < decoded_.size() && &QueueOf(*decoded_[to]) == &queue; ++to) {
      // The work holds the connection only weakly, so that a connection
      // always ends on the loop; the server waits for its work before it
      // goes.
      works.push_back([parts = &parts_, self = weak_from_this(), call = decoded_[to]] {
        RunMethod(*call);
        parts->events->Post(
            [parts, self, call] {
              if (std::shared_ptr<Connection> c = self.lock()) {
                c->OnCallDone(call);
              } else {
                RunDeliveryAction(*parts, call->call->delivery().Take(false));  // connection gone
              }
            },
            // The server is gone: the reply cannot go out.
            [call] {
              if (auto action = call->call->delivery().Take(false)) action();
            });
      });
    }
    for (size_t i = from + queue.SubmitAll(works); i < to; ++i) {
      // No memory to hand the call over: it fails here and now.
      decoded_[i]->status = base::Status::Error(kInternalErrorText);
      OnCallDone(decoded_[i]);
    }
    from = to;
  }
  decoded_.clear();
}

void Connection::OnCallDone(const std::shared_ptr<PendingCall>& done) {
  --rpc_->in_flight;
  if (done->argument_charged) argument_bytes_ -= done->argument_bytes;
  Call& call = *done->call;
  if (phase_ == Phase::kClosed) {
    RunDeliveryAction(parts_, call.delivery().Take(false));
    return;
  }
  const std::string& error = done->status.message();
  try {
    if (!done->status.ok() && !error.empty()) {
      // The reply record is not sent, so nothing tied to it happens.
      RunDeliveryAction(parts_, call.delivery().Take(false));
      rpc_->Reply(done->service_method, done->seq, error, nullptr, &out_.writer.next());
    } else {
      rpc_->Reply(done->service_method, done->seq, "", &call.reply(), &out_.writer.next(),
                  &call.delivery(), done);
    }
  } catch (...) {
    // No memory to encode the reply: the stream cannot go on. What the
    // batch holds so far is dropped with the connection; the actions are
    // still the call's (Reply takes them last, when nothing can fail).
    RunDeliveryAction(parts_, call.delivery().Take(false));
    Close();
    return;
  }
  // The calls that finished together go out with one write.
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(parts_.io, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

void Connection::Flush() {
  Recharge();  // long arguments of the calls answered go back to the budget
  Resume();
  StartWrite();
  MaybeFinish();
}

void Connection::EndStream() {
  input_ = Input::kDone;
  rpc_->End();
  MaybeFinish();
}

void Connection::MaybeFinish() {
  if (phase_ == Phase::kRpc && input_ == Input::kDone && OwesNothing()) Close();
}

}  // namespace netrpc::internal
