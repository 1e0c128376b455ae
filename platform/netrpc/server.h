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
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/debug_page.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/service.h"
#include "platform/tasks/pool.h"

namespace netrpc {

// Requests to the server are a call header and an argument of a few fields;
// a field may carry a text as long as a peer likes (an opt-in value is
// stored as it comes), up to this message size. A message larger than this
// (its byte count prefix says so before its bytes come) ends the stream at
// once. When it is a call's argument, the peer first receives that call's
// error
//   "gob: message of <N> bytes exceeds the limit of 1048576";
// a call header that large ends the connection without an answer (there is
// no call to answer). Calls already running are answered first.
inline constexpr size_t kMaxRequestMessageBytes = 1 << 20;

// The bounds of an incoming request stream: kMaxRequestMessageBytes per
// message, and room for the few type definitions a peer sends.
gob::Limits RequestLimits();

struct ServerOptions {
  // "" listens on every local address: IPv6 and IPv4 on one dual-stack
  // socket, or IPv4 only where the system has no IPv6. Otherwise a literal
  // address ("127.0.0.1", "::1").
  std::string address;
  uint16_t port = 0;  // 0: the system picks one (tests); see Server::port()

  // Where the calls run, and the rest of the server's work that is not
  // sockets and timers (the delivery actions, the pages, the log lines):
  // the process's work pool, borrowed; it must outlive the server. Null: a
  // pool of the server's own, of 16 threads. Idle connections hold no
  // thread: every socket is served by the one event loop thread that runs
  // Serve(), which never waits for the pool.
  tasks::Pool* pool = nullptr;
  // Calls of one connection that run at the same time; the rest of its
  // calls wait for them. Between connections the pool is fair: a free
  // thread takes the next call of the connection with the fewest calls
  // running, round robin among equals, so one connection's flood delays
  // another's call by at most one call's work.
  int max_running_calls_per_connection = 4;
  // Calls one connection may have running or waiting; beyond it the server
  // stops reading that connection until one finishes.
  int max_calls_per_connection = 64;
  // Reply bytes waiting for one slow reader before the server stops reading
  // its calls (streamed fields, produced as the socket drains, not counted).
  size_t max_pending_reply_bytes = 8 << 20;
  // Bounds on each incoming RPC stream (message size, type definitions, ...):
  // see kMaxRequestMessageBytes.
  gob::Limits limits = RequestLimits();

  // Bytes read from the peers and not yet decoded, across all connections,
  // with the arguments over 1 KiB of calls not yet answered (a decoded
  // argument lives in its call until then). Each connection holds up to
  // 1 KiB of its own (more than any usual request takes); beyond that it
  // needs a grant from this budget, big enough for the longest value its
  // stream may carry (2 MiB and 18 bytes with the default limits: two
  // messages of the limit). When none is left, a connection that needs one
  // stops reading (TCP pushes back on its peer) until its turn comes:
  // grants go in the order the connections began to wait, as holders decode
  // what they hold and their calls with long arguments are answered (a
  // connection reads nothing more while such a call of its runs). Memory
  // for undecoded input and long arguments so stays below
  // max_undecoded_bytes plus 1 KiB per connection (at least one grant
  // exists whatever the budget). The default makes four grants: four long
  // requests are read at once, and peers that hold long messages half-sent
  // delay the long requests of others, never the usual ones.
  size_t max_undecoded_bytes = 9 << 20;

  // Connections served at once: this many, or fewer where the descriptor
  // limit (RLIMIT_NOFILE, soft, when Listen() runs) less
  // reserved_descriptors leaves less room, so that the process's own files
  // and outgoing connections always find a descriptor. A connection that
  // cannot be taken is accepted and closed at once, so the listen queue
  // never fills silently, and logged.
  int max_connections = 4096;
  int reserved_descriptors = 64;
  // No peer address can keep another out: one address holds at most this
  // many connections (0: half the connection limit). With the limit
  // reached, a connection from an address holding fewer than the address
  // holding the most (by two or more) takes the place of one of the
  // latter's: the oldest that has not begun its RPC stream, else the oldest
  // that has left a call unfinished for unfinished_call_limit, else the
  // oldest idle one. Idle connections and unfinished calls are closed only
  // so: the peers' clients do not dial again, and a slow link may still
  // complete a call.
  int max_connections_per_address = 0;
  // A connection that has not sent its request head within this long
  // (whatever it trickles meanwhile), or whose plain answer has not ended
  // it by then, is closed.
  std::chrono::milliseconds head_time_limit{std::chrono::seconds(5)};
  // A connection whose RPC stream has held part of a call (a message begun
  // and not finished) for this long, and that owes its peer nothing (no
  // call running, no reply waiting to be written or confirmed), may make
  // room as an idle one does (see max_connections_per_address). The time
  // counts from when the stream last held no undecoded byte: neither a
  // trickle nor calls finished with the next one begun behind them move it.
  std::chrono::milliseconds unfinished_call_limit{std::chrono::seconds(5)};
  // Where the lines about refused and closed connections go (called on the
  // pool, one line at a time, in order); none when empty. For each reason
  // one line at the first time, then at most one per refusal_log_interval
  // counting the times since.
  std::function<void(std::string_view line)> log;
  std::chrono::milliseconds refusal_log_interval{std::chrono::minutes(1)};

  // Delivery of a reply that carries actions (Call::delivery()): net/rpc has
  // no acknowledgement, so it counts as delivered once the peer's TCP stack
  // has acknowledged every byte of it and, after that, the peer closed its
  // side in order, or this long passed without a reset (more calls from
  // the peer are no sign: a multiplexing client sends them unread).
  std::chrono::milliseconds delivery_confirm_wait{std::chrono::seconds(10)};
  // A connection whose output is waiting and makes no progress for this
  // long (the kernel takes no byte and the peer acknowledges none) is
  // closed; its replies count as not delivered.
  std::chrono::milliseconds output_progress_limit{std::chrono::minutes(5)};

  // Time for the Date header of HTTP answers; none when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A page the HTTP front serves (for any method) at its path.
struct Page {
  std::string content_type;  // "text/html; charset=utf-8"
  // The body, made for each request on the pool (one page at a time), and
  // written by the event loop once it is made.
  std::function<std::string()> render;
};

// An RPC server speaking the Go net/rpc exchange over an HTTP CONNECT, with
// the gob encoding: the peers are Go programs using rpc.DialHTTP.
//
// Usage: Register() the services, Listen(), then Serve() on a thread of its
// own; Shutdown() from any thread makes Serve() return. The HTTP front
// answers CONNECT on kRpcPath, the pages (the diagnostic page on kDebugPath,
// and those added) for any method, 405 for other methods on kRpcPath and
// 404 elsewhere.
//
// On each RPC connection calls are decoded in order and run concurrently on
// the pool; each reply is encoded and written whole, one at a time, in the
// order the calls finish; a streamed field is written as its source has
// bytes ready and the socket takes them. A stream
// that cannot be decoded (a broken header, a malformed message, an exceeded
// limit) ends its connection once the replies of calls already running are
// written; other connections carry on.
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
  // Serves `page` at `path` (replacing what was there). REQUIRES: before
  // Serve().
  void AddPage(std::string path, Page page);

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

  // Connections currently open. Thread-safe.
  int connection_count() const;
  // Connections refused or closed by the bounds above since the start, by
  // reason. Thread-safe.
  struct Refusals {
    uint64_t server_full = 0;   // at the connection limit, none to make room
    uint64_t address_full = 0;  // the address holds its share already
    uint64_t evicted = 0;       // closed to make room for another address (no RPC
                                // stream yet, a call left unfinished, or idle)
    uint64_t no_request = 0;    // no request head within head_time_limit
  };
  Refusals refusals() const;
  // Connections served at once (see ServerOptions::max_connections).
  // REQUIRES: Listen() succeeded.
  size_t connection_limit() const;
  // Undecoded input held across all connections now, for tests.
  // Thread-safe.
  size_t undecoded_bytes() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SERVER_H_
