#include "platform/netrpc/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio.hpp>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/netrpc/connection.h"
#include "platform/netrpc/http_request.h"
#include "platform/netrpc/server_impl.h"

namespace netrpc {

namespace internal {

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace internal

namespace {

using asio::ip::tcp;
using internal::Connection;
using internal::MethodEntry;
using internal::PendingCall;
using internal::ServiceEntry;
using internal::SetCloseOnExec;
using namespace std::chrono_literals;

// Pause before accepting again after accept() failed (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryWait = 100ms;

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

std::string ErrorText(const std::error_code& ec) {
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

}  // namespace

void Server::Impl::Complete(std::shared_ptr<Connection> connection,
                            std::shared_ptr<PendingCall> call) {
  bool first;
  {
    base::MutexLock l(&completions_mu);
    first = completions.empty();
    completions.emplace_back(std::move(connection), std::move(call));
  }
  if (first) asio::post(io, [this] { RunCompletions(); });
}

void internal::Completer::Complete(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<PendingCall> call) {
  {
    base::MutexLock l(&mu_);
    if (server_ != nullptr) {
      server_->Complete(std::move(connection), std::move(call));
      return;
    }
  }
  if (auto action = call->call->TakeNotDelivered()) action();
}

void internal::Completer::Detach() {
  base::MutexLock l(&mu_);
  server_ = nullptr;
}

void Server::Impl::RunCompletions() {
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<PendingCall>>> done;
  {
    base::MutexLock l(&completions_mu);
    done.swap(completions);
  }
  for (auto& [connection, call] : done) connection->OnCallDone(call);
  for (size_t i = 0; i < done.size(); ++i) {
    // Completions of one connection tend to come together.
    if (i == 0 || done[i].first != done[i - 1].first) done[i].first->Flush();
  }
}

bool Server::Impl::TakeGrant() {
  if (grants_out >= max_grants || !budget_waiters.empty()) return false;
  ++grants_out;
  return true;
}

void Server::Impl::ReturnGrant() {
  --grants_out;
  if (budget_waiters.empty()) return;
  // Handed on in the order the connections began to wait. Posted: the
  // connection giving it back may be in the middle of its own read.
  std::shared_ptr<Connection> next = std::move(budget_waiters.front());
  budget_waiters.pop_front();
  ++grants_out;
  next->GrantTo();
  asio::post(io, [next] { next->ReadWithBudget(); });
}

void Server::Impl::Refuse(tcp::socket socket) {
  std::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  socket.close(ec);
  if (!options.log) return;
  const auto now = std::chrono::steady_clock::now();
  if (refusal_logged && now - refusal_logged_at < options.refusal_log_interval) {
    // Counted now, reported when the interval ends.
    if (refused_unlogged++ == 0) {
      refusal_timer.expires_at(refusal_logged_at + options.refusal_log_interval);
      refusal_timer.async_wait([this](const std::error_code& wait_ec) {
        if (!wait_ec && !stopping) LogRefusals();
      });
    }
    return;
  }
  refusal_logged = true;
  refusal_logged_at = now;
  std::string from =
      ec ? std::string("a peer") : base::StrCat(peer.address().to_string(), ":", peer.port());
  options.log(base::StrCat("RPC connection from ", from, " refused: ", connection_limit,
                           " connections are open, the most this server takes"));
}

void Server::Impl::LogRefusals() {
  if (refused_unlogged == 0) return;
  const uint64_t n = std::exchange(refused_unlogged, 0);
  refusal_logged_at = std::chrono::steady_clock::now();
  options.log(base::StrCat(n, " more RPC connections refused since: ", connections.size(),
                           " connections are open, the most this server takes is ",
                           connection_limit));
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
    if (connections.size() >= connection_limit) {
      // Taken off the listen queue and closed at once: the peer learns now,
      // instead of waiting in a queue that never moves.
      Refuse(std::move(socket));
      Accept();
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
  refusal_timer.cancel();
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

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  impl_->stopping = true;
  impl_->StopOnLoop();
  // Deferred calls finished from here on are not delivered; those finished
  // before are on the loop, which runs below.
  impl_->completer->Detach();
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
  impl.connection_limit = ConnectionLimit(impl.options);
  // A grant covers the longest request head, and the most bytes one value
  // of the stream can span (each message with its byte count).
  const gob::Limits& limits = impl.options.limits;
  impl.grant_bytes =
      std::max(kMaxRequestHeadBytes, limits.max_value_messages * (limits.max_message_bytes + 9));
  impl.max_grants = std::max<size_t>(1, impl.options.max_undecoded_bytes / impl.grant_bytes);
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

size_t Server::connection_limit() const { return impl_->connection_limit; }

size_t Server::undecoded_bytes() const { return impl_->undecoded_seen.load(); }

int Server::call_thread_count() const { return impl_->pool.thread_count(); }

}  // namespace netrpc
