#ifndef PLATFORM_NETRPC_CONNECTION_H_
#define PLATFORM_NETRPC_CONNECTION_H_

// The server's connections. Internal to platform/netrpc.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netrpc/admission.h"
#include "platform/netrpc/delivery_monitor.h"
#include "platform/netrpc/input_budget.h"
#include "platform/netrpc/loop_events.h"
#include "platform/netrpc/reply_writer.h"
#include "platform/netrpc/router.h"
#include "platform/netrpc/rpc_stream.h"
#include "platform/netrpc/server.h"
#include "platform/tasks/pool.h"

namespace netrpc::internal {

// What a server's connections share, lent to each as plain references and
// owned by the server. All of it is for the event loop thread, but the pool
// and its queues and `events`, which are thread-safe.
struct ServerParts {
  asio::io_context& io;
  const ServerOptions& options;
  const Router& router;
  InputBudget& budget;
  Admission& admission;
  TypeNumbering& types;
  const std::map<std::string, Page, std::less<>>& pages;
  // Where a connection's reads land first (one read at a time on the loop).
  std::span<char> scratch;
  // Every piece of work the server hands out counts in `group`: the calls
  // (each connection's queue, or a method's own), the delivery actions and
  // the pages rendered.
  tasks::Pool& pool;
  const std::shared_ptr<tasks::Group>& group;
  const std::shared_ptr<tasks::Queue>& actions;
  const std::shared_ptr<tasks::Queue>& renders;
  // Where that work hands its results back to the loop.
  const std::shared_ptr<LoopEvents>& events;
  std::atomic<int>& open;  // connections open, for any thread to read
};

// One accepted socket: its HTTP request, then either the RPC stream or a
// plain answer. Every member function runs on the server's event loop
// thread; the work it hands to the pool holds it only weakly, so that a
// connection always ends on the loop. Owned by the admission table while
// open and by the handlers outstanding on it; every entry point holds a
// reference, so Close() never destroys the connection under its own feet.
//
// Reading and writing go on independently: `input_` says what the read side
// does, the writer whether a write is under way; `phase_` says what the
// bytes mean. Replies with delivery actions wait in the monitor once
// written.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ServerParts& parts, asio::ip::tcp::socket socket);

  // Sets the socket up and starts reading the request head.
  void Start();
  // Ends the connection at once; replies not yet out are not delivered.
  void Close();

  // Still reading the request head.
  bool ReadingHead() const { return phase_ == Phase::kHead; }
  // Nothing would be lost by closing it now: no call running or undecoded,
  // no reply waiting to be written or confirmed.
  bool Idle() const;
  // When the stream holds part of a call and the connection owes its peer
  // nothing else (no call running or waiting its turn, no reply waiting to
  // be written or confirmed): since when the stream has held undecoded
  // input without a break. A trickle does not move it, nor does a call
  // finished with the next one begun in the same bytes. None otherwise.
  std::optional<Clock::time_point> UnfinishedCallSince() const;

 private:
  // What the connection is for. Moves forward only:
  //   kHead -> kRpc               a CONNECT on the RPC path
  //   kHead -> kAnswer -> kDrain  any other request, or a bad one
  //   any -> kClosed              Close()
  enum class Phase {
    kHead,  // reading the HTTP request head
    kRpc,   // the RPC stream: calls in, replies out
    // A plain HTTP answer is being made (a page renders on the pool) or
    // written; input is thrown away.
    kAnswer,
    // The answer is out and the sending side shut. Input is still thrown
    // away (so that closing does not reset the answer away) until the peer
    // closes or sends too much.
    kDrain,
    kClosed,  // socket closed; handlers still outstanding find nothing to do
  };

  // The read side. While kReading exactly one read pass (ReadLoop()) runs or
  // is posted; in the other states none is.
  //   kReading -> kWaiting  the socket had nothing: a readiness wait is out
  //   kWaiting -> kReading  the socket is readable
  //   kReading -> kPaused   too many calls running or reply bytes waiting,
  //                         or a call with a long argument running
  //                         (Paused()); only in kRpc
  //   kPaused  -> kReading  Resume(), once calls finished or replies went out
  //   kReading -> kBudget   the connection holds its own share of undecoded
  //                         input and no grant of the budget is free: it
  //                         waits in the budget's line
  //   kBudget  -> kReading  its turn came (a grant)
  //   any      -> kDone     end of input, a stream that cannot go on
  //                         (EndStream()) or Close()
  enum class Input { kReading, kWaiting, kPaused, kBudget, kDone };

  // The HTTP request head, and what is thrown away after a plain answer.
  struct Head {
    std::string bytes;
    size_t drained = 0;  // in kAnswer and kDrain
  };
  // What goes out: the replies being written and gathered, and those
  // written that wait for their delivery to be confirmed.
  struct Output {
    ReplyWriter writer;
    DeliveryMonitor monitor;
    // What a streamed field's source calls once it has the bytes it had
    // not (made with the RPC stream).
    std::function<void()> source_ready;
  };

  // ---- Input ----

  // The read pass: decodes what earlier reads left, reads what the socket
  // holds (a few chunks, then the next turn is posted so other connections
  // get theirs), then waits for readiness. Stops when the connection is
  // paused; does nothing unless kReading.
  void ReadLoop();
  void OnData(std::string_view data);
  void OnEndOfInput();
  // Picks reading up again after a pause, if calls or replies have drained.
  void Resume();
  // Bytes held now for the budget: the request head, or the stream's
  // undecoded bytes and the long arguments of calls not yet answered.
  size_t Undecoded() const;
  // Tells the budget what is held now.
  void Recharge();

  // ---- HTTP front ----

  // Answers the request once its head is complete: starts the RPC stream on
  // a CONNECT to the RPC path, has a page rendered on the pool, answers
  // anything else plainly.
  void ProcessHead();
  // Answers a plain HTTP request, then half-closes and drains.
  void AnswerHttp(int minor_version, int status, std::string_view content_type,
                  std::string_view body, bool head_only);

  // ---- RPC stream ----

  // Confirms the CONNECT and decodes the bytes that came with it.
  void StartRpc(std::string_view early_bytes);
  // Back-pressure: the stream holds as many calls or reply bytes as the
  // server allows one connection.
  bool Paused() const;
  // Decodes the calls the fed bytes hold, hands them to the pool, writes
  // what was answered at once.
  void PumpRpc();
  // No call running and no reply waiting to be written or confirmed.
  bool OwesNothing() const;
  // Readies a decoded call for the pool (its connection's queue, or its
  // method's own); its result comes back as an event (OnCallDone).
  void Dispatch(std::shared_ptr<PendingCall> call);
  // Hands the calls readied since the last time to the pool.
  void HandOver();
  // Where a call waits its turn on the pool.
  tasks::Queue& QueueOf(const PendingCall& call) const;
  // A call has returned: the reply is encoded now, in completion order, and
  // goes out with the next write, once the events of this wake-up are in.
  void OnCallDone(const std::shared_ptr<PendingCall>& done);
  // After the calls done: reads on if that was waiting for calls to finish,
  // starts writing what is queued, or ends the connection when all is done.
  void Flush();
  // No more calls from this stream: finish once the running ones are out.
  void EndStream();
  // Closes an RPC stream whose input is done once nothing is left to do.
  void MaybeFinish();

  // ---- Output and delivery ----

  // Writes the gathered batch, unless a write is under way.
  void StartWrite();
  // Writes on; waits for the socket when it is full, goes on in a later
  // turn after a while so other connections get theirs.
  void WriteLoop();
  // The batch is out whole: its deliveries start waiting for confirmation.
  void OnWritten();
  // Looks at the socket: settles what the signals allow, closes on a reset
  // or a stall. False when the connection is closed.
  bool CheckDeliveries();
  void Watch();
  void OnTick();

  ServerParts& parts_;
  asio::ip::tcp::socket socket_;
  Phase phase_ = Phase::kHead;
  Input input_ = Input::kReading;
  InputBudget::Account account_;
  bool peer_closed_ = false;  // the end of input was read
  // Decoding stopped before the decoder ran out of bytes (a pause): what it
  // holds may be calls.
  bool undecoded_calls_ = false;
  bool flush_posted_ = false;  // a Flush() is on its way
  // Calls decoded in this pass, for HandOver().
  std::vector<std::shared_ptr<PendingCall>> decoded_;
  // The arguments of calls not yet answered that were too long for the
  // connection's own share of the budget: they count as held until their
  // call is answered, and the connection reads no more meanwhile, so that
  // long arguments waiting for the pool never outgrow the budget.
  size_t argument_bytes_ = 0;

  Head head_;
  std::unique_ptr<RpcStream> rpc_;  // from the CONNECT on
  Output out_;
};

// Runs a reply's delivered or not-delivered action on the pool (it may
// touch files); one that throws must not take the thread down with it.
void RunDeliveryAction(ServerParts& parts, std::function<void()> action);

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_CONNECTION_H_
