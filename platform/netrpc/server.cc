#include "platform/netrpc/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio.hpp>
#include <utility>

#include "platform/base/duration_text.h"
#include "platform/base/str_util.h"
#include "platform/netrpc/admission.h"
#include "platform/netrpc/connection.h"
#include "platform/netrpc/http_request.h"
#include "platform/netrpc/input_budget.h"
#include "platform/netrpc/loop_events.h"
#include "platform/netrpc/router.h"
#include "platform/netrpc/rpc_stream.h"
#include "platform/netrpc/throttled_log.h"

namespace netrpc {

namespace {

using asio::ip::tcp;
using internal::Admission;
using internal::Connection;
using namespace std::chrono_literals;

// Pause before accepting again after accept() failed (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryWait = 100ms;
// Bytes a connection reads at a time, into the server's scratch buffer.
constexpr size_t kScratchBytes = 64 * 1024;
// Undecoded input each connection may hold without a grant from the
// server's budget: enough for any usual request (a call with the type
// definitions of a fresh stream is a few hundred bytes), so a spent budget
// never stops a peer that sends requests of the usual size.
constexpr size_t kOwnInputBytes = 1024;

// The option, or fewer where the descriptor limit leaves less room: each
// connection takes a descriptor, and the rest of the process needs its
// reserve (log, files, outgoing connections) whatever the peers do.
size_t ConnectionLimit(const ServerOptions& options) {
  size_t limit = options.max_connections > 0 ? static_cast<size_t>(options.max_connections) : 1;
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
    const rlim_t reserve = static_cast<rlim_t>(std::max(options.reserved_descriptors, 0));
    const size_t room = fds.rlim_cur > reserve ? static_cast<size_t>(fds.rlim_cur - reserve) : 1;
    limit = std::min(limit, room);
  }
  return limit;
}

// A grant of the input budget covers the longest request head, and the
// most bytes one value of the stream can span (each message with its byte
// count).
size_t GrantBytes(const gob::Limits& limits) {
  return std::max(kMaxRequestHeadBytes, limits.max_value_messages * (limits.max_message_bytes + 9));
}

std::string ErrorText(const std::error_code& ec) {
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  base::Status Register(Service service);
  void AddPage(std::string path, Page page) { pages_[std::move(path)] = std::move(page); }
  base::Status Listen();
  uint16_t port() const { return port_; }
  void Serve();
  void Shutdown();
  std::vector<ServiceStats> Stats() const { return router_.Stats(); }
  int connection_count() const { return open_.load(); }
  Server::Refusals refusals() const {
    return {server_full_.total(), address_full_.total(), evicted_.total(), no_head_.total()};
  }
  size_t connection_limit() const { return connection_limit_; }
  size_t undecoded_bytes() const { return budget_ ? budget_->undecoded() : 0; }

 private:
  void Accept();
  void OnAccepted(tcp::socket socket);
  // Closes connections past the head time limit; waits for the next one.
  void SweepHeads();
  void ArmHeadSweep();
  void StopOnLoop();
  // Where a line of the server goes: written on the pool, in order.
  internal::ThrottledLog::Log LineWriter();

  const ServerOptions options_;
  // Declared first: destroyed after everything that refers to it.
  const std::unique_ptr<tasks::Pool> own_pool_;
  tasks::Pool& pool_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_retry_{io_};
  asio::steady_timer head_sweep_{io_};
  bool sweeping_ = false;
  internal::Router router_;
  std::map<std::string, Page, std::less<>> pages_;
  uint16_t port_ = 0;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  size_t connection_limit_ = 0;
  size_t per_address_limit_ = 0;
  // Every piece of work the server hands to the pool counts here, so that
  // it can wait for all of it before it goes.
  const std::shared_ptr<tasks::Group> group_ = pool_.NewGroup();
  const std::shared_ptr<tasks::Queue> actions_ = pool_.NewQueue(4, group_);
  const std::shared_ptr<tasks::Queue> renders_ = pool_.NewQueue(1, group_);
  const std::shared_ptr<tasks::Queue> lines_ = pool_.NewQueue(1, group_);
  const std::shared_ptr<internal::LoopEvents> events_ = std::make_shared<internal::LoopEvents>(io_);
  // Set by Listen(), once the limits are known.
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<internal::InputBudget> budget_;
  internal::TypeNumbering types_;
  // What a connection reads lands here first. Not zeroed: pages are touched
  // only as reads fill them.
  std::unique_ptr<char[]> scratch_;
  std::unique_ptr<internal::ServerParts> parts_;
  // Lines about connections refused or closed, per reason.
  internal::ThrottledLog server_full_;
  internal::ThrottledLog address_full_;
  internal::ThrottledLog evicted_;
  internal::ThrottledLog no_head_;
};

Server::Impl::Impl(ServerOptions opts)
    : options_(std::move(opts)),
      own_pool_(options_.pool != nullptr
                    ? nullptr
                    : std::make_unique<tasks::Pool>(tasks::Pool::Options{.max_threads = 16})),
      pool_(options_.pool != nullptr ? *options_.pool : *own_pool_),
      scratch_(new char[kScratchBytes]),
      server_full_(io_, LineWriter(), options_.refusal_log_interval,
                   [this](uint64_t n) {
                     return base::StrCat(
                         n, " more RPC connections refused since: ", admission_->size(),
                         " connections are open, the most this server takes is ",
                         connection_limit_);
                   }),
      address_full_(io_, LineWriter(), options_.refusal_log_interval,
                    [this](uint64_t n) {
                      return base::StrCat(n,
                                          " more RPC connections refused since: one address may "
                                          "hold at most ",
                                          per_address_limit_, " connections");
                    }),
      evicted_(io_, LineWriter(), options_.refusal_log_interval,
               [](uint64_t n) {
                 return base::StrCat(n,
                                     " more RPC connections closed since to make room for "
                                     "connections from addresses that hold fewer");
               }),
      no_head_(io_, LineWriter(), options_.refusal_log_interval, [this](uint64_t n) {
        return base::StrCat(n, " more RPC connections closed since: no request within ",
                            base::DurationText(options_.head_time_limit));
      }) {}

internal::ThrottledLog::Log Server::Impl::LineWriter() {
  if (!options_.log) return nullptr;
  return [this](std::string line) {
    // The server waits for its work before it goes. Without memory to hand
    // the line over, it is dropped (the count of refusals still has it).
    lines_->Submit([this, line = std::move(line)] { options_.log(line); });
  };
}

Server::Impl::~Impl() {
  stopping_ = true;
  StopOnLoop();
  // Results handed back from here on are not delivered; those handed back
  // before are on the loop, which runs below.
  events_->Detach();
  // Work still running posts its results to the loop; run those so their
  // not-delivered actions go to the pool, until nothing is left anywhere.
  for (;;) {
    pool_.WaitIdle(*group_);
    io_.restart();
    // Nothing ran on the loop, so nothing new was handed to the pool.
    if (io_.poll() == 0) break;
  }
}

base::Status Server::Impl::Register(Service service) {
  base::Status s = router_.Register(std::move(service));
  // A method whose calls run in order has a line of its own on the pool.
  router_.ForEachMethod([this](internal::MethodEntry& m) {
    if (m.method.in_order && m.queue == nullptr) m.queue = pool_.NewQueue(1, group_);
  });
  return s;
}

base::Status Server::Impl::Listen() {
  std::string shown = options_.address;
  if (shown.find(':') != std::string::npos) shown = base::StrCat("[", shown, "]");
  const std::string where = base::StrCat("listen tcp ", shown, ":", options_.port);
  auto fail = [&](std::string_view op, const std::error_code& ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return base::Status::Error(base::StrCat(where, ": ", op, ": ", ErrorText(ec)));
  };

  std::error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (options_.address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), options_.port);
    acceptor_.open(tcp::v6(), ec);
    if (ec) {
      // No IPv6 on this system: every IPv4 address then.
      endpoint = tcp::endpoint(tcp::v4(), options_.port);
      ec.clear();
      acceptor_.open(tcp::v4(), ec);
    } else {
      dual_stack = true;
    }
  } else {
    asio::ip::address address = asio::ip::make_address(options_.address, ec);
    if (ec) return base::Status::Error(base::StrCat(where, ": invalid address"));
    endpoint = tcp::endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  SetCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (dual_stack) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  port_ = acceptor_.local_endpoint(ec).port();
  connection_limit_ = ConnectionLimit(options_);
  per_address_limit_ = options_.max_connections_per_address > 0
                           ? static_cast<size_t>(options_.max_connections_per_address)
                           : std::max<size_t>(1, connection_limit_ / 2);
  admission_ = std::make_unique<Admission>(connection_limit_, per_address_limit_,
                                           options_.unfinished_call_limit);
  budget_ = std::make_unique<internal::InputBudget>(options_.max_undecoded_bytes,
                                                    GrantBytes(options_.limits), kOwnInputBytes);
  parts_ =
      std::make_unique<internal::ServerParts>(internal::ServerParts{io_,
                                                                    options_,
                                                                    router_,
                                                                    *budget_,
                                                                    *admission_,
                                                                    types_,
                                                                    pages_,
                                                                    {scratch_.get(), kScratchBytes},
                                                                    pool_,
                                                                    group_,
                                                                    actions_,
                                                                    renders_,
                                                                    events_,
                                                                    open_});
  listening_ = true;
  return base::Status::Ok();
}

void Server::Impl::Serve() {
  if (!listening_ || stopping_) return;
  auto guard = asio::make_work_guard(io_);
  Accept();
  io_.run();
}

void Server::Impl::Shutdown() {
  if (stopping_.exchange(true)) return;
  asio::post(io_, [this] {
    StopOnLoop();
    io_.stop();
  });
}

void Server::Impl::Accept() {
  acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Typically out of descriptors: pausing lets connections close
      // instead of spinning on the same failure.
      accept_retry_.expires_after(kAcceptRetryWait);
      accept_retry_.async_wait([this](const std::error_code& wait_ec) {
        if (!wait_ec && !stopping_) Accept();
      });
      return;
    }
    OnAccepted(std::move(socket));
    Accept();
  });
}

void Server::Impl::OnAccepted(tcp::socket socket) {
  std::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  const asio::ip::address from = Admission::Plain(peer.address());
  const std::string shown = base::StrCat(from.to_string(), ":", peer.port());
  const auto now = Admission::Clock::now();
  Admission::Decision d = admission_->Decide(from, now);
  if (d.verdict != Admission::Decision::kAdmit) {
    // Taken off the listen queue and closed at once: the peer learns now,
    // instead of waiting in a queue that never moves.
    socket.close(ec);
    if (d.verdict == Admission::Decision::kAddressFull) {
      address_full_.Report([&] {
        return base::StrCat("RPC connection from ", shown, " refused: ", per_address_limit_,
                            " connections from ", from.to_string(),
                            " are open, the most one address may hold");
      });
    } else {
      server_full_.Report([&] {
        return base::StrCat("RPC connection from ", shown, " refused: ", connection_limit_,
                            " connections are open, the most this server takes");
      });
    }
    return;
  }
  if (d.evict != nullptr) {
    evicted_.Report([&] {
      std::string held;
      switch (d.held) {
        case Admission::Decision::kNoStream: held = "it had opened no RPC stream"; break;
        case Admission::Decision::kUnfinishedCall:
          held = base::StrCat("it had left a call unfinished for ",
                              base::DurationText(options_.unfinished_call_limit), " or more");
          break;
        case Admission::Decision::kIdle: held = "it was idle"; break;
      }
      return base::StrCat("RPC connection from ", d.biggest.to_string(),
                          " closed to make room for one from ", shown, ": ", d.biggest.to_string(),
                          " holds ", d.biggest_holds, " connections, the most of any address; ",
                          held);
    });
    d.evict->Close();
  }
  auto connection = std::make_shared<Connection>(*parts_, std::move(socket));
  admission_->Add(connection, from, now);
  ++open_;
  ArmHeadSweep();
  connection->Start();
}

void Server::Impl::ArmHeadSweep() {
  if (sweeping_ || stopping_) return;
  const std::optional<Admission::Clock::time_point> oldest = admission_->OldestWaiting();
  if (!oldest) return;
  sweeping_ = true;
  head_sweep_.expires_at(*oldest + options_.head_time_limit);
  head_sweep_.async_wait([this](const std::error_code& ec) {
    sweeping_ = false;
    if (!ec && !stopping_) SweepHeads();
  });
}

void Server::Impl::SweepHeads() {
  const auto now = Admission::Clock::now();
  for (const auto& expired : admission_->WaitingSince(now - options_.head_time_limit)) {
    if (expired.first->ReadingHead()) {
      no_head_.Report([&] {
        return base::StrCat("RPC connection from ", expired.second.to_string(),
                            " closed: no request within ",
                            base::DurationText(options_.head_time_limit));
      });
    }
    expired.first->Close();
  }
  ArmHeadSweep();
}

void Server::Impl::StopOnLoop() {
  std::error_code ec;
  acceptor_.close(ec);
  accept_retry_.cancel();
  head_sweep_.cancel();
  for (internal::ThrottledLog* log : {&server_full_, &address_full_, &evicted_, &no_head_}) {
    log->Stop();
  }
  if (admission_ == nullptr) return;
  // Close() takes the connection out of the table.
  for (const std::shared_ptr<Connection>& c : admission_->All()) c->Close();
}

gob::Limits RequestLimits() {
  gob::Limits limits;
  limits.max_message_bytes = kMaxRequestMessageBytes;
  // A peer defines the call header's record and its arguments' records: a
  // handful, of a few dozen bytes each.
  limits.max_types = 64;
  limits.max_definition_bytes = 16 * 1024;
  // No argument carries an interface, so each value is one message.
  limits.max_value_messages = 2;
  return limits;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl* impl = impl_.get();
  AddPage(std::string(kDebugPath),
          Page{"text/html; charset=utf-8", [impl] { return RenderDebugPage(impl->Stats()); }});
}

Server::~Server() = default;

base::Status Server::Register(Service service) { return impl_->Register(std::move(service)); }

void Server::AddPage(std::string path, Page page) {
  impl_->AddPage(std::move(path), std::move(page));
}

base::Status Server::Listen() { return impl_->Listen(); }

uint16_t Server::port() const { return impl_->port(); }

void Server::Serve() { impl_->Serve(); }

void Server::Shutdown() { impl_->Shutdown(); }

std::string Server::DebugPage() const { return RenderDebugPage(impl_->Stats()); }

std::vector<ServiceStats> Server::Stats() const { return impl_->Stats(); }

int Server::connection_count() const { return impl_->connection_count(); }

Server::Refusals Server::refusals() const { return impl_->refusals(); }

size_t Server::connection_limit() const { return impl_->connection_limit(); }

size_t Server::undecoded_bytes() const { return impl_->undecoded_bytes(); }

}  // namespace netrpc
