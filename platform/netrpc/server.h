#ifndef PLATFORM_NETRPC_SERVER_H_
#define PLATFORM_NETRPC_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/debug_page.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/service.h"

namespace netrpc {

inline constexpr std::string_view kDebugPath = "/debug/rpc";

struct ServerOptions {
  // "" listens on every local address: IPv6 and IPv4 on one dual-stack
  // socket, or IPv4 only where the system has no IPv6. Otherwise a literal
  // address ("127.0.0.1", "::1").
  std::string address;
  uint16_t port = 0;  // 0: the system picks one (tests); see Server::port()

  // Calls run on at most this many threads; calls beyond it wait for a free
  // thread in arrival order. Idle connections hold no thread: every socket
  // is served by the one event loop thread that runs Serve().
  int max_call_threads = 16;
  // Calls one connection may have running or waiting; beyond it the server
  // stops reading that connection until one finishes.
  int max_calls_per_connection = 64;
  // Reply bytes waiting for one slow reader before the server stops reading
  // its calls (streamed fields, produced as the socket drains, not counted).
  size_t max_pending_reply_bytes = 8 << 20;

  // Delivery of a reply that carries actions (Call::AfterSend): net/rpc has
  // no acknowledgement, so it counts as delivered once the peer's TCP stack
  // has acknowledged every byte of it and, after that, the peer sent more
  // bytes, closed its side in order, or this long passed without a reset.
  std::chrono::milliseconds delivery_confirm_wait{std::chrono::seconds(10)};
  // A connection whose output is waiting and makes no progress for this
  // long (the kernel takes no byte and the peer acknowledges none) is
  // closed; its replies count as not delivered.
  std::chrono::milliseconds output_progress_limit{std::chrono::minutes(5)};
  // Bounds on each incoming RPC stream (message size, type definitions, ...).
  gob::Limits limits;

  // Time for the Date header of HTTP answers; none when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// An RPC server speaking the Go net/rpc exchange over an HTTP CONNECT, with
// the gob encoding: the peers are Go programs using rpc.DialHTTP.
//
// Usage: Register() the services, Listen(), then Serve() on a thread of its
// own; Shutdown() from any thread makes Serve() return. The HTTP front
// answers CONNECT on kRpcPath, the diagnostic page on kDebugPath (any
// method), 405 for other methods on kRpcPath and 404 elsewhere.
//
// On each RPC connection calls are decoded in order and run concurrently;
// each reply is encoded and written whole, one at a time, in the order the
// calls finish; a streamed field is produced as the socket takes it. A stream that cannot be
// decoded (a broken header, a malformed message, an exceeded limit) ends its connection once the
// replies of calls already running are written; other connections carry on.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down, waits for running calls and reports their replies as not
  // delivered. REQUIRES: Serve() has returned or was never called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service. Fails for an empty or dotted name, a name already
  // registered, no methods, a duplicate or dotted method name, or a method
  // without schemas or handler. REQUIRES: before Serve().
  base::Status Register(Service service);

  // Opens the listening socket (SO_REUSEADDR). Fails as
  // "listen tcp :65302: bind: address already in use".
  base::Status Listen();
  // The port listened on. REQUIRES: Listen() succeeded.
  uint16_t port() const;

  // Runs the event loop on the calling thread until Shutdown(). Returns at
  // once after Shutdown(). REQUIRES: Listen() succeeded.
  void Serve();
  // Stops accepting, closes every connection and makes Serve() return.
  // Safe from any thread, also before Serve() starts; idempotent.
  void Shutdown();

  // The diagnostic page, as served on kDebugPath. Thread-safe.
  std::string DebugPage() const;
  // Call counts and signatures, services and methods sorted by name.
  std::vector<ServiceStats> Stats() const;

  // Connections currently open, for tests and benchmarks. Thread-safe.
  int connection_count() const;
  // Threads the call pool has started.
  int call_thread_count() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SERVER_H_
