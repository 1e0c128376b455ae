#ifndef PLATFORM_NETRPC_SERVER_IMPL_H_
#define PLATFORM_NETRPC_SERVER_IMPL_H_

// The server's inside, shared by server.cc and connection.cc. Internal to
// platform/netrpc.

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/base/thread_annotations.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/scheduler.h"
#include "platform/netrpc/server.h"
#include "platform/netrpc/service.h"

namespace netrpc {

namespace internal {

// Bytes read from a socket per system call.
inline constexpr size_t kReadChunk = 64 * 1024;
// Undecoded input each connection may hold without a grant from the
// server's budget: enough for any usual request (a call with the type
// definitions of a fresh stream is a few hundred bytes), so a spent budget
// never stops a peer that sends requests of the usual size.
inline constexpr size_t kUnchargedInputBytes = 1024;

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

class Connection;

void SetCloseOnExec(int fd);

// Hands finished calls to the server while it exists: a deferred call may be
// finished from another thread at any time, also after the server is gone.
class Completer {
 public:
  explicit Completer(Server::Impl* server) : server_(server) {}
  // Gives the call to the server's loop, or, once the server is gone, runs
  // its not-delivered action here.
  void Complete(std::shared_ptr<Connection> connection, std::shared_ptr<PendingCall> call)
      EXCLUDES(mu_);
  // From the server's destructor: later calls are not delivered.
  void Detach() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  Server::Impl* server_ GUARDED_BY(mu_);
};

}  // namespace internal

class Server::Impl {
 public:
  using Connection = internal::Connection;
  using PendingCall = internal::PendingCall;

  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        scratch(new char[internal::kReadChunk]),
        pool(Scheduler::Options{options.max_call_threads, options.max_running_calls_per_connection,
                                options.call_thread_idle_life}) {}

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
  // The budget of undecoded input, in grants of grant_bytes: a connection
  // holding more than kUnchargedInputBytes needs one. A grant covers the
  // largest value a stream may need whole (and the longest request head),
  // so its holder never waits for the budget again before it can decode:
  // the budget cannot lock up with every connection holding half a message.
  // Takes a grant when one is free and nobody waits for one.
  bool TakeGrant();
  // Gives a grant back; the first connection in line gets it.
  void ReturnGrant();
  // A connection beyond the limit: closed at once, and logged (at most one
  // line per refusal_log_interval, then a count of the rest).
  void Refuse(asio::ip::tcp::socket socket);
  void LogRefusals();
  std::vector<ServiceStats> Stats() const;
  // Gives `encoder` the server-wide type ids up to and including `schema`.
  void NumberTypes(const gob::StructSchema& schema, gob::Encoder* encoder, size_t* numbered);

  const ServerOptions options;
  // Declared first: destroyed after everything that refers to it.
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::map<std::string, std::unique_ptr<internal::ServiceEntry>, std::less<>> services;
  uint16_t port = 0;
  bool listening = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> connection_count{0};
  // Only touched on the event loop thread.
  std::unordered_set<std::shared_ptr<Connection>> connections;
  // What a connection reads lands here first. Not zeroed: pages are touched
  // only as reads fill them.
  std::unique_ptr<char[]> scratch;
  // Connections served at once (Listen() sets it: the option, or fewer
  // where the descriptor limit leaves less room).
  size_t connection_limit = 0;
  // Grants of the budget: their size, how many there are and how many are
  // out, and the connections waiting for one, in order.
  size_t grant_bytes = 0;
  size_t max_grants = 0;
  size_t grants_out = 0;
  std::list<std::shared_ptr<Connection>> budget_waiters;
  // Undecoded input held across all connections.
  size_t undecoded = 0;
  std::atomic<size_t> undecoded_seen{0};  // its last value, for other threads
  // Refused connections: when the last line about them went out, how many
  // came since, and the timer that reports those.
  std::chrono::steady_clock::time_point refusal_logged_at;
  bool refusal_logged = false;
  uint64_t refused_unlogged = 0;
  asio::steady_timer refusal_timer{io};
  base::Mutex completions_mu;
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<PendingCall>>> completions
      GUARDED_BY(completions_mu);
  // Reply types in the order the server first sent them on any connection.
  std::vector<const gob::StructSchema*> type_order;
  // Where deferred calls go when they are finished.
  const std::shared_ptr<internal::Completer> completer =
      std::make_shared<internal::Completer>(this);
  // Runs the calls, fairly between connections. Declared last: destroyed
  // (joined) first, while the loop still exists.
  Scheduler pool;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SERVER_IMPL_H_
