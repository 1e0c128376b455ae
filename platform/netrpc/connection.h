#ifndef PLATFORM_NETRPC_CONNECTION_H_
#define PLATFORM_NETRPC_CONNECTION_H_

// One accepted socket of the server: its HTTP front, then either a plain
// answer or the RPC stream. Internal to platform/netrpc.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// What to do once a reply is out (or cannot be).
struct Delivery {
  std::function<void()> after_send;
  std::function<void()> not_delivered;
};

// Lives on the server's event loop thread: every member function runs
// there. Owned by the server's set of open connections and by the handlers
// and calls outstanding on it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, asio::ip::tcp::socket socket)
      : server_(server), socket_(std::move(socket)) {}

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

 private:
  enum class Phase { kHead, kRpc, kDrain, kClosed };
  enum class RpcState { kHeader, kBody };

  // Reads what the socket holds (up to kReadsPerTurn chunks), then waits for
  // readiness; reading stops while the connection is paused.
  void ReadLoop();

  void OnData(std::string_view data);

  void OnEndOfInput();

  // ---- HTTP front ----

  void ProcessHead();

  // Answers a plain HTTP request, then half-closes and drains.
  void AnswerHttp(int minor_version, int status, std::string_view content_type,
                  std::string_view body, bool head_only);

  // ---- RPC stream ----

  void StartRpc(std::string_view early_bytes);

  bool Paused() const;

  // Decodes and starts the calls the fed bytes hold; queues the replies of
  // calls that fail at once.
  void PumpRpc();

  void DecodeCalls();

  // What a healthy stream can hold undecoded: the largest value with its
  // definitions, and one read.
  size_t MaxBuffered() const;

  void Route();

  void Dispatch();

  // No more calls from this stream: finish once the running ones are out.
  void EndStream();

  // `call`, when given, owns `reply`: long fields are then written from the
  // record, which is kept until they are out.
  void QueueReply(const std::string& service_method, uint64_t seq, std::string_view error,
                  const gob::Record* reply, Delivery delivery,
                  std::shared_ptr<PendingCall> call = nullptr);

  // ---- Output ----

  void StartWrite();

  void OnWritten(const std::error_code& ec);

  // Picks reading up again after a pause.
  void Resume();

  void MaybeFinish();

  void NotDelivered(std::vector<Delivery>* deliveries);

  Server::Impl* const server_;
  asio::ip::tcp::socket socket_;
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

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_CONNECTION_H_
