#ifndef PLATFORM_NETRPC_CONNECTION_H_
#define PLATFORM_NETRPC_CONNECTION_H_

// The server's connections. Internal to platform/netrpc.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server_impl.h"
#include "platform/netrpc/service.h"

namespace netrpc::internal {

// What to do once a reply has reached the peer (or cannot).
struct Delivery {
  std::function<void()> after_send;
  std::function<void()> not_delivered;
  // Where the reply ends: in its batch while queued, then on the
  // connection's output (bytes written before it and its own).
  uint64_t end = 0;
};

// A written reply whose delivery is not settled yet. net/rpc has no
// acknowledgement, so the signals are TCP's: the peer's stack acknowledged
// every byte of the reply (the socket's send queue no longer holds any), and
// after that the peer sent more, closed in order, or the confirmation wait
// passed without a reset.
struct Awaiting {
  Delivery delivery;
  bool acked = false;
  std::chrono::steady_clock::time_point acked_at;
  uint64_t input_mark = 0;     // input seen (read and waiting) before the acknowledgement
  bool closed_before = false;  // the peer had closed its side before it
};

// A batch of encoded replies and what rides on them. A connection has two:
// one being written and one gathering the replies that finish meanwhile;
// the next write takes the whole batch with one swap.
struct Outgoing {
  // The encoded replies without their long fields.
  std::string bytes;
  // The long fields, each to go in at its offset in `bytes`. They point into
  // reply records (or the sources those stream from), which `keep` holds
  // until the write is over.
  std::vector<gob::Splice> splices;
  std::vector<std::shared_ptr<PendingCall>> keep;
  size_t splice_bytes = 0;  // the length of all `splices` together
  size_t held_bytes = 0;    // of which in memory (not streamed)
  // The actions of the replies in the batch that have any.
  std::vector<Delivery> deliveries;

  bool empty() const { return bytes.empty(); }
  // What the batch puts on the wire.
  size_t size() const { return bytes.size() + splice_bytes; }
  // What the batch holds in memory: streamed fields are produced as the
  // socket takes them.
  size_t held() const { return bytes.size() + held_bytes; }
  // Empties the batch for reuse. The buffers stay, except a large `bytes`,
  // so an idle connection keeps nothing large from an earlier big reply.
  void Clear();
};

// One accepted socket: its HTTP request, then either the RPC stream or a
// plain answer. Every member function runs on the server's event loop
// thread. Owned by the server's set of open connections and by the handlers
// and calls outstanding on it.
//
// Reading and writing go on independently: `input_` says what the read side
// does, `writing_` whether a write is under way; `phase_` says what the
// bytes mean. Replies with delivery actions wait in `awaiting_` once
// written, watched by a timer (the monitor) that also closes a connection
// whose output makes no progress.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, asio::ip::tcp::socket socket);

  // Sets the socket up and starts reading the request head.
  void Start();

  // Ends the connection at once; replies not yet out are not delivered.
  void Close();

  // A call has returned. The reply is encoded now, in completion order; it
  // goes out with the next write (StartWrite()).
  void OnCallDone(const std::shared_ptr<PendingCall>& done);

  // After a batch of OnCallDone(): reads on if that was waiting for calls to
  // finish, starts writing what is queued, or ends the connection when all
  // is done.
  void Flush();

  // From the server: this connection, waiting in line, now holds a grant of
  // the undecoded-input budget; ReadWithBudget() (posted) reads on with it.
  void GrantTo() {
    grant_ = true;
    in_line_ = false;  // the server took it out of budget_waiters
  }
  void ReadWithBudget();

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
  //   kReading -> kBudget   the connection holds its 1 KiB of undecoded input
  //                         and no grant is left: it waits in the server's
  //                         line (budget_waiters)
  //   kBudget  -> kReading  ReadWithBudget(), with the grant its turn brought
  //   any      -> kDone     end of input, a stream that cannot go on
  //                         (EndStream()) or Close()
  enum class Input { kReading, kWaiting, kPaused, kBudget, kDone };

  // Where the decoder is in the next call: its header or its argument.
  enum class RpcState { kHeader, kBody };

  // ---- Input ----

  // The read pass: reads what the socket holds (up to kReadsPerTurn chunks,
  // then posts itself so other connections get their turn), then waits for
  // readiness. Stops when the connection is paused; does nothing unless
  // kReading.
  void ReadLoop();
  // Hands what was read to the phase.
  void OnData(std::string_view data);
  void OnEndOfInput();
  // Picks reading up again after a pause, if calls or replies have drained.
  void Resume();

  // ---- Undecoded input ----
  // Every byte read is held until decoded (or thrown away). A connection
  // holds up to kUnchargedInputBytes of its own, and up to a grant more
  // while it holds a grant of the server's budget
  // (ServerOptions::max_undecoded_bytes).

  // Bytes held now: the request head, or the stream's undecoded bytes.
  size_t Undecoded() const;
  // How many bytes this connection may read now; takes a grant when one is
  // free. 0: it must wait for one.
  size_t ReadRoom();
  // Counts what is held now; gives the grant back once the bytes it covered
  // are decoded.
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
  // Decodes and starts the calls the fed bytes hold; queues the replies of
  // calls that fail at once.
  void PumpRpc();
  void DecodeCalls();
  // What a healthy stream can hold undecoded: the largest value with its
  // definitions, and one read.
  size_t MaxBuffered() const;
  // Finds the method the header just decoded names (target_), or says why
  // there is none (route_error_).
  void Route();
  // Hands the decoded call to the pool, in dispatched_ until PumpRpc() ends.
  void Dispatch();
  // No more calls from this stream: finish once the running ones are out.
  void EndStream();
  // Encodes a reply into queued_. `call`, when given, owns `reply`: long
  // fields are then written from the record, which is kept until they are
  // out.
  void QueueReply(const std::string& service_method, uint64_t seq, std::string_view error,
                  const gob::Record* reply, Delivery delivery,
                  std::shared_ptr<PendingCall> call = nullptr);
  // Closes an RPC stream whose input is done once nothing is left to do.
  void MaybeFinish();

  // ---- Output ----

  // Writes the queued batch, unless a write is under way.
  void StartWrite();
  // Writes what the socket takes of sending_ (streamed fields produced a
  // chunk at a time, only when the socket can take it); waits for the
  // socket when it is full, goes on in a later turn after a while so other
  // connections get theirs, and ends in OnWritten().
  void WriteLoop();
  // Counts `n` bytes the kernel took off the front of the pieces.
  void Advance(size_t n);
  // Produces (or borrows from a lending source) the next chunk of the
  // streamed piece being written; false when its source ends early (the
  // stream cannot be completed).
  bool FillChunk();
  // The batch in sending_ is out whole: its deliveries start waiting for
  // confirmation; goes on with what waits.
  void OnWritten();
  // Runs the not-delivered actions of the batch's replies.
  void NotDelivered(Outgoing* batch);

  // ---- Delivery and progress ----

  // What the socket says: the peer reset it; bytes written but not yet
  // acknowledged; bytes received but not read; the peer has closed its
  // side (a FIN came).
  struct SocketState {
    bool reset = false;
    uint64_t unacked = 0;
    uint64_t unread = 0;
    bool peer_closed = false;
  };
  SocketState ReadSocketState();
  // Notes acknowledgements, confirms the deliveries whose signals came and
  // runs their after-send actions; closes on a reset.
  void CheckDeliveries();
  // Starts (or brings forward) the monitor's next tick when deliveries
  // wait or a write is blocked.
  void ArmMonitor();
  void OnTick();

  Server::Impl* const server_;
  asio::ip::tcp::socket socket_;
  Phase phase_ = Phase::kHead;
  Input input_ = Input::kReading;

  // Undecoded bytes held as last counted (Recharge()), and whether a grant
  // of the server's budget is held.
  size_t held_ = 0;
  bool grant_ = false;
  // Its place in the server's budget_waiters while in line there (from
  // kBudget until the server hands it a grant, which may come before the
  // posted ReadWithBudget() runs).
  std::list<std::shared_ptr<Connection>>::iterator budget_wait_;
  bool in_line_ = false;

  // HTTP front.
  std::string head_;
  size_t drained_ = 0;  // bytes thrown away in kAnswer and kDrain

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
  std::unique_ptr<Call> call_;                     // the call whose argument is being decoded
  int in_flight_ = 0;                              // calls decoded whose method has not returned
  std::vector<std::function<void()>> dispatched_;  // calls decoded, not yet handed out
  std::shared_ptr<Scheduler::Queue> queue_;        // where this stream's calls wait their turn

  // Replies: sending_ is being written while writing_; queued_ gathers what
  // goes out next. Outside a write sending_ is empty.
  Outgoing queued_;
  Outgoing sending_;
  bool writing_ = false;

  // The write of sending_: its bytes and fields in order, the one being
  // written and how much of it is out.
  struct Piece {
    const char* data = nullptr;
    size_t size = 0;
    gob::ByteSource* source = nullptr;  // a streamed field (data unused)
  };
  std::vector<Piece> pieces_;
  size_t piece_ = 0;
  size_t piece_done_ = 0;
  uint64_t batch_start_ = 0;  // written_ when the batch began
  // A streamed piece's current chunk and how much of it is out.
  std::unique_ptr<char[]> chunk_;
  const char* chunk_data_ = nullptr;  // chunk_, or what the source lent
  size_t chunk_size_ = 0;
  size_t chunk_sent_ = 0;
  bool blocked_ = false;  // waiting for the socket to take more

  // Counts over the connection's life.
  uint64_t written_ = 0;      // bytes the kernel took
  uint64_t received_ = 0;     // bytes read
  uint64_t acked_ = 0;        // bytes the peer acknowledged, as last seen
  bool peer_closed_ = false;  // the end of input was read
  // At the last look at the socket: bytes received (read or waiting), and
  // whether the peer had closed its side.
  uint64_t input_seen_ = 0;
  bool closed_seen_ = false;

  // Written replies whose delivery is not settled, in output order.
  std::deque<Awaiting> awaiting_;
  asio::steady_timer monitor_;
  bool monitoring_ = false;
  uint64_t monitor_generation_ = 0;  // a tick of an older arming does nothing
  std::chrono::milliseconds tick_;
  // The last time the kernel took bytes or the peer acknowledged some.
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_CONNECTION_H_
