#include "platform/netrpc/server.h"

#include <fcntl.h>

#include <algorithm>
#include <asio.hpp>
#include <unordered_set>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/netrpc/http_request.h"
#include "platform/netrpc/worker_pool.h"

namespace netrpc {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The body of an error reply: an unnamed struct without fields, which the
// peer reads and drops.
const gob::StructSchema kInvalidRequestSchema{"", {}};

// Bytes read from a socket per system call.
constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness event before other connections get their turn.
constexpr int kReadsPerTurn = 16;
// After answering a plain HTTP request the server half-closes and throws
// away what the peer still sends (an unread request body) so that the
// close does not reset the answer away; it gives up after this much.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// Pause before accepting again after accept() failed (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryWait = 100ms;
// Output buffers above this size are released once written, so an idle
// connection keeps no large buffer from an earlier big reply.
constexpr size_t kKeepBufferBytes = 16 * 1024;
// Reply fields at least this long are written from the reply record itself
// rather than copied into the output buffer (a collected document can be
// hundreds of MiB).
constexpr size_t kSpliceBytes = 64 * 1024;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string ErrorText(const std::error_code& ec) {
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

struct MethodEntry {
  Method method;
  std::atomic<uint64_t> calls{0};
};

struct ServiceEntry {
  std::string name;
  std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>> methods;
};

// What a call thread hands back to the event loop.
struct PendingCall {
  MethodEntry* method = nullptr;
  std::string service_method;
  uint64_t seq = 0;
  std::unique_ptr<Call> call;
  base::Status status;
};

// What to do once a reply is out (or cannot be).
struct Delivery {
  std::function<void()> after_send;
  std::function<void()> not_delivered;
};

class Connection;

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)), scratch(kReadChunk), pool(options.max_call_threads) {}

  void Accept();
  void StopOnLoop();
  // From a call thread: hands a finished call to the loop. Completions are
  // gathered so that one wake-up of the loop (and one write per connection)
  // serves all calls that finished meanwhile.
  void Complete(std::shared_ptr<Connection> connection, std::shared_ptr<PendingCall> call);
  void RunCompletions();
  void Forget(const std::shared_ptr<Connection>& c) {
    if (connections.erase(c) > 0) --connection_count;
  }
  std::vector<ServiceStats> Stats() const;
  // Gives `encoder` the server-wide type ids up to and including `schema`.
  void NumberTypes(const gob::StructSchema& schema, gob::Encoder* encoder, size_t* numbered);

  const ServerOptions options;
  // Declared first: destroyed after everything that refers to it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::map<std::string, std::unique_ptr<ServiceEntry>, std::less<>> services;
  uint16_t port = 0;
  bool listening = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> connection_count{0};
  // Only touched on the event loop thread.
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::vector<char> scratch;
  std::mutex completions_mu;
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<PendingCall>>>
      completions;  // GUARDED_BY(completions_mu)
  // Reply types in the order the server first sent them on any connection.
  std::vector<const gob::StructSchema*> type_order;
  // Declared last: destroyed (joined) first, while the loop still exists.
  WorkerPool pool;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)) {}

  void Start() {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    SetCloseOnExec(socket_.native_handle());
    ReadLoop();
  }

  // Ends the connection at once; replies not yet out are not delivered.
  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    NotDelivered(&writing_deliveries_);
    NotDelivered(&pending_deliveries_);
    std::string().swap(out_pending_);
    pending_splices_.clear();
    pending_splice_bytes_ = 0;
    pending_keep_.clear();
    // The writing_ ones stay until the aborted write's handler has run.
    server_->Forget(shared_from_this());
  }

  // A call has returned. The reply is encoded now, in completion order; it
  // goes out with the next write (StartWrite()).
  void OnCallDone(const std::shared_ptr<PendingCall>& done) {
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

  // After a batch of OnCallDone(): reads on if that was waiting for calls to
  // finish, starts writing what is queued, or ends the connection when all
  // is done.
  void Flush() {
    Resume();
    StartWrite();
    MaybeFinish();
  }

 private:
  enum class Phase { kHead, kRpc, kDrain, kClosed };
  enum class RpcState { kHeader, kBody };

  // Reads what the socket holds (up to kReadsPerTurn chunks), then waits for
  // readiness; reading stops while the connection is paused.
  void ReadLoop() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      if (phase_ == Phase::kClosed || read_done_ || waiting_) return;
      if (Paused()) {
        paused_ = true;  // Resume() reads on
        return;
      }
      std::error_code ec;
      size_t n = socket_.read_some(asio::buffer(server_->scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waiting_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const std::error_code& wait_ec) {
                             self->waiting_ = false;
                             if (wait_ec) {
                               if (wait_ec != asio::error::operation_aborted) self->Close();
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
      OnData(std::string_view(server_->scratch.data(), n));
    }
    // More may be waiting: let other connections run first.
    asio::post(server_->io, [self = shared_from_this()] { self->ReadLoop(); });
  }

  void OnData(std::string_view data) {
    switch (phase_) {
      case Phase::kHead:
        head_.append(data);
        ProcessHead();
        break;
      case Phase::kRpc:
        decoder_->Feed(data);
        PumpRpc();
        break;
      case Phase::kDrain:
        drained_ += data.size();
        if (drained_ > kMaxDrainBytes) Close();
        break;
      case Phase::kClosed: break;
    }
  }

  void OnEndOfInput() {
    read_done_ = true;
    switch (phase_) {
      case Phase::kHead: Close(); break;
      case Phase::kDrain:
        // A peer may half-close right after its request: answer it first.
        if (!writing_ && !half_close_after_write_) Close();
        break;
      case Phase::kRpc: MaybeFinish(); break;
      case Phase::kClosed: break;
    }
  }

  // ---- HTTP front ----

  void ProcessHead() {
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

  // Answers a plain HTTP request, then half-closes and drains.
  void AnswerHttp(int minor_version, int status, std::string_view content_type,
                  std::string_view body, bool head_only) {
    std::optional<std::chrono::system_clock::time_point> date;
    if (server_->options.clock) date = server_->options.clock();
    out_pending_ = BuildResponse(minor_version, status, content_type, body, date, head_only);
    std::string().swap(head_);
    phase_ = Phase::kDrain;
    half_close_after_write_ = true;
    StartWrite();
  }

  // ---- RPC stream ----

  void StartRpc(std::string_view early_bytes) {
    phase_ = Phase::kRpc;
    decoder_ = std::make_unique<gob::Decoder>(server_->options.limits);
    encoder_ = std::make_unique<gob::Encoder>();
    out_pending_.append(kConnectedAnswer);
    StartWrite();
    if (!early_bytes.empty()) {
      decoder_->Feed(early_bytes);
      PumpRpc();
    }
  }

  bool Paused() const {
    if (phase_ != Phase::kRpc) return false;
    return in_flight_ >= server_->options.max_calls_per_connection ||
           out_pending_.size() + pending_splice_bytes_ + out_writing_.size() +
                   writing_splice_bytes_ >
               server_->options.max_pending_reply_bytes;
  }

  // Decodes and starts the calls the fed bytes hold; queues the replies of
  // calls that fail at once.
  void PumpRpc() {
    DecodeCalls();
    server_->pool.SubmitAll(&dispatched_);
    StartWrite();
  }

  void DecodeCalls() {
    while (phase_ == Phase::kRpc && !read_done_ && !Paused()) {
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
    if (phase_ == Phase::kRpc && !read_done_ && decoder_->buffered() > MaxBuffered()) {
      EndStream();
    }
  }

  // What a healthy stream can hold undecoded: the largest value with its
  // definitions, and one read.
  size_t MaxBuffered() const {
    const gob::Limits& l = server_->options.limits;
    return l.max_message_bytes * (l.max_value_messages + 1) + l.max_definition_bytes + kReadChunk;
  }

  void Route() {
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

  void Dispatch() {
    auto pending = std::make_shared<PendingCall>();
    pending->method = target_;
    pending->service_method = service_method_;
    pending->seq = seq_;
    pending->call = std::move(call_);
    target_->calls.fetch_add(1, std::memory_order_relaxed);
    ++in_flight_;
    dispatched_.push_back([self = shared_from_this(), pending] {
      pending->status = pending->method->method.handler(pending->call.get());
      self->server_->Complete(self, pending);
    });
  }

  // No more calls from this stream: finish once the running ones are out.
  void EndStream() {
    read_done_ = true;
    call_.reset();
    MaybeFinish();
  }

  // `call`, when given, owns `reply`: long fields are then written from the
  // record, which is kept until they are out.
  void QueueReply(const std::string& service_method, uint64_t seq, std::string_view error,
                  const gob::Record* reply, Delivery delivery,
                  std::shared_ptr<PendingCall> call = nullptr) {
    gob::Record header(ResponseSchema());
    header.SetStringRef("ServiceMethod", service_method);
    header.SetUint("Seq", seq);
    header.SetStringRef("Error", error);
    server_->NumberTypes(ResponseSchema(), encoder_.get(), &numbered_types_);
    encoder_->Encode(header, &out_pending_);
    if (reply != nullptr) {
      server_->NumberTypes(reply->schema(), encoder_.get(), &numbered_types_);
      if (call != nullptr) {
        const size_t before = pending_splices_.size();
        encoder_->Encode(*reply, &out_pending_, kSpliceBytes, &pending_splices_);
        if (pending_splices_.size() > before) {
          for (size_t i = before; i < pending_splices_.size(); ++i) {
            pending_splice_bytes_ += pending_splices_[i].bytes.size();
          }
          pending_keep_.push_back(std::move(call));
        }
      } else {
        encoder_->Encode(*reply, &out_pending_);
      }
    } else {
      server_->NumberTypes(kInvalidRequestSchema, encoder_.get(), &numbered_types_);
      encoder_->Encode(gob::Record(kInvalidRequestSchema), &out_pending_);
    }
    if (delivery.after_send || delivery.not_delivered) {
      pending_deliveries_.push_back(std::move(delivery));
    }
  }

  // ---- Output ----

  void StartWrite() {
    if (writing_ || out_pending_.empty() || phase_ == Phase::kClosed) return;
    out_writing_.swap(out_pending_);
    writing_deliveries_.swap(pending_deliveries_);
    writing_splices_.swap(pending_splices_);
    writing_keep_.swap(pending_keep_);
    writing_splice_bytes_ = std::exchange(pending_splice_bytes_, 0);
    writing_ = true;
    auto done = [self = shared_from_this()](const std::error_code& ec, size_t) {
      self->OnWritten(ec);
    };
    if (writing_splices_.empty()) {
      asio::async_write(socket_, asio::buffer(out_writing_), std::move(done));
      return;
    }
    // The output with the long fields put in, without copying them.
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(2 * writing_splices_.size() + 1);
    size_t at = 0;
    for (const gob::Splice& s : writing_splices_) {
      if (s.offset > at) pieces.emplace_back(out_writing_.data() + at, s.offset - at);
      pieces.emplace_back(s.bytes.data(), s.bytes.size());
      at = s.offset;
    }
    if (at < out_writing_.size())
      pieces.emplace_back(out_writing_.data() + at, out_writing_.size() - at);
    asio::async_write(socket_, pieces, std::move(done));
  }

  void OnWritten(const std::error_code& ec) {
    writing_ = false;
    // Nothing refers to the spliced fields any more.
    writing_splices_.clear();
    writing_splice_bytes_ = 0;
    writing_keep_.clear();
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    for (Delivery& d : writing_deliveries_) {
      if (d.after_send) server_->pool.Submit(std::move(d.after_send));
    }
    writing_deliveries_.clear();
    out_writing_.clear();
    if (out_writing_.capacity() > kKeepBufferBytes) std::string().swap(out_writing_);
    if (half_close_after_write_) {
      half_close_after_write_ = false;
      std::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      if (read_done_) {
        Close();
        return;
      }
      ReadLoop();
      return;
    }
    StartWrite();
    Resume();
    MaybeFinish();
  }

  // Picks reading up again after a pause.
  void Resume() {
    if (!paused_ || phase_ != Phase::kRpc || read_done_ || Paused()) return;
    paused_ = false;
    PumpRpc();
    ReadLoop();
  }

  void MaybeFinish() {
    if (phase_ == Phase::kRpc && read_done_ && in_flight_ == 0 && !writing_ &&
        out_pending_.empty()) {
      Close();
    }
  }

  void NotDelivered(std::vector<Delivery>* deliveries) {
    for (Delivery& d : *deliveries) {
      if (d.not_delivered) server_->pool.Submit(std::move(d.not_delivered));
    }
    deliveries->clear();
  }

  Server::Impl* const server_;
  tcp::socket socket_;
  Phase phase_ = Phase::kHead;
  bool waiting_ = false;    // an async_wait for input is outstanding
  bool read_done_ = false;  // no more input will be taken
  bool paused_ = false;     // reading waits for calls or replies to drain

  // HTTP front.
  std::string head_;
  size_t drained_ = 0;
  bool half_close_after_write_ = false;

  // RPC stream.
  std::unique_ptr<gob::Decoder> decoder_;
  std::unique_ptr<gob::Encoder> encoder_;
  size_t numbered_types_ = 0;  // entries of the server's type_order given to encoder_
  RpcState rpc_state_ = RpcState::kHeader;
  gob::Record header_{RequestSchema()};
  std::string service_method_;
  uint64_t seq_ = 0;
  MethodEntry* target_ = nullptr;  // null: route_error_ says why
  std::string route_error_;
  std::unique_ptr<Call> call_;  // the call whose argument is being decoded
  int in_flight_ = 0;
  std::vector<std::function<void()>> dispatched_;  // calls decoded, not yet handed out

  // Replies: out_writing_ is on its way, out_pending_ waits for it.
  std::string out_pending_;
  std::vector<Delivery> pending_deliveries_;
  std::string out_writing_;
  std::vector<Delivery> writing_deliveries_;
  bool writing_ = false;
  // Long reply fields that go out from their records (see QueueReply), and
  // the calls owning those records.
  std::vector<gob::Splice> pending_splices_;
  std::vector<std::shared_ptr<PendingCall>> pending_keep_;
  size_t pending_splice_bytes_ = 0;
  std::vector<gob::Splice> writing_splices_;
  std::vector<std::shared_ptr<PendingCall>> writing_keep_;
  size_t writing_splice_bytes_ = 0;
};

}  // namespace

void Server::Impl::Complete(std::shared_ptr<Connection> connection,
                            std::shared_ptr<PendingCall> call) {
  bool first;
  {
    std::lock_guard l(completions_mu);
    first = completions.empty();
    completions.emplace_back(std::move(connection), std::move(call));
  }
  if (first) asio::post(io, [this] { RunCompletions(); });
}

void Server::Impl::RunCompletions() {
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<PendingCall>>> done;
  {
    std::lock_guard l(completions_mu);
    done.swap(completions);
  }
  for (auto& [connection, call] : done) connection->OnCallDone(call);
  for (size_t i = 0; i < done.size(); ++i) {
    // Completions of one connection tend to come together.
    if (i == 0 || done[i].first != done[i - 1].first) done[i].first->Flush();
  }
}

void Server::Impl::Accept() {
  acceptor.async_accept([this](const std::error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Typically out of descriptors: pausing lets connections close
      // instead of spinning on the same failure.
      accept_retry.expires_after(kAcceptRetryWait);
      accept_retry.async_wait([this](const std::error_code& wait_ec) {
        if (!wait_ec && !stopping) Accept();
      });
      return;
    }
    auto connection = std::make_shared<Connection>(this, std::move(socket));
    connections.insert(connection);
    ++connection_count;
    connection->Start();
    Accept();
  });
}

void Server::Impl::StopOnLoop() {
  std::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  // Close() removes the connection from the set.
  std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
  for (const auto& c : open) c->Close();
}

// Peers number types per process, so a type keeps its id on every
// connection; doing the same keeps this server's streams identical to
// theirs. Each encoder still defines a type on its own stream before first
// use.
void Server::Impl::NumberTypes(const gob::StructSchema& schema, gob::Encoder* encoder,
                               size_t* numbered) {
  if (std::find(type_order.begin(), type_order.end(), &schema) == type_order.end()) {
    type_order.push_back(&schema);
  }
  for (; *numbered < type_order.size(); ++*numbered) encoder->AssignIds(*type_order[*numbered]);
}

std::vector<ServiceStats> Server::Impl::Stats() const {
  std::vector<ServiceStats> out;
  for (const auto& [name, service] : services) {
    ServiceStats s{name, {}};
    for (const auto& [method_name, entry] : service->methods) {
      s.methods.push_back(MethodStats{method_name, entry->method.arg->name,
                                      entry->method.reply->name,
                                      entry->calls.load(std::memory_order_relaxed)});
    }
    out.push_back(std::move(s));
  }
  return out;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  impl_->stopping = true;
  impl_->StopOnLoop();
  // Calls still running post their completions to the loop; run those so
  // their not-delivered actions fire, until nothing is left anywhere.
  for (;;) {
    impl_->pool.WaitIdle();
    impl_->io.restart();
    // Nothing ran on the loop, so nothing new was handed to the pool.
    if (impl_->io.poll() == 0) break;
  }
}

base::Status Server::Register(Service service) {
  auto bad = [&](std::string_view why) {
    return base::Status::Error(base::StrCat("rpc.Register: ", why));
  };
  if (service.name.empty()) return bad("no service name");
  if (service.name.find('.') != std::string::npos) {
    return bad(base::StrCat("service name ", service.name, " contains a dot"));
  }
  if (impl_->services.contains(service.name)) {
    return base::Status::Error(base::StrCat("rpc: service already defined: ", service.name));
  }
  if (service.methods.empty()) {
    return bad(base::StrCat("type ", service.name, " has no exported methods of suitable type"));
  }
  auto entry = std::make_unique<ServiceEntry>();
  entry->name = service.name;
  for (Method& m : service.methods) {
    if (m.name.empty() || m.name.find('.') != std::string::npos) {
      return bad(base::StrCat("method name \"", m.name, "\" of ", service.name, " is not valid"));
    }
    if (m.arg == nullptr || m.reply == nullptr || !m.handler) {
      return bad(base::StrCat("method ", service.name, ".", m.name,
                              " lacks an argument or reply schema or a body"));
    }
    if (entry->methods.contains(m.name)) {
      return bad(base::StrCat("method ", service.name, ".", m.name, " defined twice"));
    }
    auto method = std::make_unique<MethodEntry>();
    std::string name = m.name;
    method->method = std::move(m);
    entry->methods.emplace(std::move(name), std::move(method));
  }
  impl_->services.emplace(entry->name, std::move(entry));
  return base::Status::Ok();
}

base::Status Server::Listen() {
  Impl& impl = *impl_;
  std::string shown = impl.options.address;
  if (shown.find(':') != std::string::npos) shown = base::StrCat("[", shown, "]");
  std::string where = base::StrCat("listen tcp ", shown, ":", impl.options.port);
  auto fail = [&](std::string_view op, const std::error_code& ec) {
    std::error_code ignored;
    impl.acceptor.close(ignored);
    return base::Status::Error(base::StrCat(where, ": ", op, ": ", ErrorText(ec)));
  };

  std::error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (impl.options.address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), impl.options.port);
    impl.acceptor.open(tcp::v6(), ec);
    if (ec) {
      // No IPv6 on this system: every IPv4 address then.
      endpoint = tcp::endpoint(tcp::v4(), impl.options.port);
      ec.clear();
      impl.acceptor.open(tcp::v4(), ec);
    } else {
      dual_stack = true;
    }
  } else {
    asio::ip::address address = asio::ip::make_address(impl.options.address, ec);
    if (ec) return base::Status::Error(base::StrCat(where, ": invalid address"));
    endpoint = tcp::endpoint(address, impl.options.port);
    impl.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  SetCloseOnExec(impl.acceptor.native_handle());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (dual_stack) {
    impl.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  impl.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl.port = impl.acceptor.local_endpoint(ec).port();
  impl.listening = true;
  return base::Status::Ok();
}

uint16_t Server::port() const { return impl_->port; }

void Server::Serve() {
  Impl& impl = *impl_;
  if (!impl.listening || impl.stopping) return;
  auto guard = asio::make_work_guard(impl.io);
  impl.Accept();
  impl.io.run();
}

void Server::Shutdown() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->StopOnLoop();
    impl->io.stop();
  });
}

std::string Server::DebugPage() const { return RenderDebugPage(impl_->Stats()); }

std::vector<ServiceStats> Server::Stats() const { return impl_->Stats(); }

int Server::connection_count() const { return impl_->connection_count.load(); }

int Server::call_thread_count() const { return impl_->pool.thread_count(); }

}  // namespace netrpc
