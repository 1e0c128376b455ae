#ifndef PLATFORM_NETRPC_CONNECTION_H_
#define PLATFORM_NETRPC_CONNECTION_H_

// The server's connections. Internal to platform/netrpc.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/netrpc/completions.h"
#include "platform/netrpc/connection_host.h"
#include "platform/netrpc/delivery_monitor.h"
#include "platform/netrpc/input_budget.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/reply_writer.h"
#include "platform/netrpc/router.h"
#include "platform/netrpc/scheduler.h"

namespace netrpc::internal {

// One accepted socket: its HTTP request, then either the RPC stream or a
// plain answer. Every member function runs on the server's event loop
// thread. Owned by the server's table of open connections and by the
// handlers and calls outstanding on it; every entry point holds a reference,
// so Close() never destroys the connection under its own feet.
//
// Reading and writing go on independently: `input_` says what the read side
// does, the writer whether a write is under way; `phase_` says what the
// bytes mean. Replies with delivery actions wait in the monitor once
// written.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ConnectionHost& host, asio::ip::tcp::socket socket);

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

  // A call has returned. The reply is encoded now, in completion order; it
  // goes out with the next write.
  void OnCallDone(const std::shared_ptr<PendingCall>& done);
  // After a batch of OnCallDone(): reads on if that was waiting for calls to
  // finish, starts writing what is queued, or ends the connection when all
  // is done.
  void Flush();

 private:
  // What the connection is for. Moves forward only:
  //   kHead -> kRpc               a CONNECT on the RPC path
  //   kHead -> kAnswer -> kDrain  any other request, or a bad one
  //   any -> kClosed              Close()
  enum class Phase {
    kHead,    // reading the HTTP request head
    kRpc,     // the RPC stream: calls in, replies out
    kAnswer,  // a plain HTTP answer is being written; input is thrown away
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
  //   kReading -> kPaused   too many calls running or reply bytes waiting
  //                         (Paused()); only in kRpc
  //   kPaused  -> kReading  Resume(), once calls finished or replies went out
  //   kReading -> kBudget   the connection holds its own share of undecoded
  //                         input and no grant of the budget is free: it
  //                         waits in the budget's line
  //   kBudget  -> kReading  its turn came (a grant)
  //   any      -> kDone     end of input, a stream that cannot go on
  //                         (EndStream()) or Close()
  enum class Input { kReading, kWaiting, kPaused, kBudget, kDone };

  // Where the decoder is in the next call: its header or its argument.
  enum class RpcState { kHeader, kBody };

  // ---- Input ----

  // The read pass: decodes what earlier reads left, reads what the socket
  // holds (a few chunks, then the next turn is posted so other connections
  // get theirs), then waits for readiness. Stops when the connection is
  // paused; does nothing unless kReading.
  void ReadLoop();
  // A new turn of the read pass.
  void NextTurn();
  void OnData(std::string_view data);
  void OnEndOfInput();
  // Picks reading up again after a pause, if calls or replies have drained.
  void Resume();
  // Bytes held undecoded now: the request head, or the stream's.
  size_t Undecoded() const;
  // Tells the budget what is held now.
  void Recharge();

  // ---- HTTP front ----

  // Answers the request once its head is complete: starts the RPC stream on
  // a CONNECT to the RPC path, answers anything else plainly.
  void ProcessHead();
  // Answers a plain HTTP request, then half-closes and drains (kAnswer).
  void AnswerHttp(int minor_version, int status, std::string_view content_type,
                  std::string_view body, bool head_only);

  // ---- RPC stream ----

  // Confirms the CONNECT and decodes the bytes that came with it.
  void StartRpc(std::string_view early_bytes);
  // Back-pressure: the stream holds as many calls or reply bytes as the
  // server allows one connection.
  bool Paused() const;
  // Decodes and starts the calls the fed bytes hold, then writes.
  void PumpRpc();
  void DecodeCalls();
  // The stream holds part of a call: undecoded bytes, or a header whose
  // argument has not come.
  bool HoldsPartOfACall() const;
  // No call running and no reply waiting to be written or confirmed.
  bool OwesNothing() const;
  // Finds the method the header just decoded names (target_), or says why
  // there is none (route_error_).
  void Route();
  // Runs the decoded call: a quick one here and now, any other on a call
  // thread (handed out at the end of PumpRpc()).
  void Dispatch();
  // Runs the call's method. False when the method deferred its answer,
  // which then comes through the server's completions.
  bool RunMethod(const std::shared_ptr<PendingCall>& pending);
  // No more calls from this stream: finish once the running ones are out.
  void EndStream();
  // Encodes a reply into the writer's next batch, and takes *actions (when
  // given) to ride on it once nothing can fail any more. `owner`, when
  // given, holds `reply`: long fields are then written from the record,
  // which is kept until they are out.
  void QueueReply(const std::string& service_method, uint64_t seq, std::string_view error,
                  const gob::Record* reply, base::DeliveryActions* actions = nullptr,
                  std::shared_ptr<const void> owner = nullptr);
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
  // Runs `action` on a call thread (it may touch files).
  void RunAction(std::function<void()> action);

  ConnectionHost& host_;
  asio::ip::tcp::socket socket_;
  Phase phase_ = Phase::kHead;
  Input input_ = Input::kReading;
  InputBudget::Account account_;
  bool peer_closed_ = false;  // the end of input was read

  // HTTP front.
  std::string head_;
  size_t drained_ = 0;  // bytes thrown away in kAnswer and kDrain

  // RPC stream.
  std::unique_ptr<gob::Decoder> decoder_;
  std::unique_ptr<gob::Encoder> encoder_;
  size_t numbered_types_ = 0;  // the server's type ids given to encoder_
  RpcState rpc_state_ = RpcState::kHeader;
  gob::Record header_{RequestSchema()};
  std::string service_method_;
  uint64_t seq_ = 0;
  MethodEntry* target_ = nullptr;  // null: route_error_ says why
  std::string route_error_;
  std::unique_ptr<Call> call_;  // the call whose argument is being decoded
  int in_flight_ = 0;           // calls decoded whose method has not answered
  int quick_calls_ = 0;         // quick calls run in this turn
  // Decoding stopped before the decoder ran out of bytes (a pause, or the
  // end of a turn): what it holds may be calls.
  bool undecoded_calls_ = false;
  // Since when the stream has held part of a call (HoldsPartOfACall()),
  // without a break; none while it holds none.
  std::optional<Clock::time_point> unfinished_since_;
  std::vector<std::function<void()>> dispatched_;  // calls for call threads, not yet handed out
  std::shared_ptr<Scheduler::Queue> queue_;        // where those wait their turn

  ReplyWriter writer_;
  DeliveryMonitor monitor_;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_CONNECTION_H_
