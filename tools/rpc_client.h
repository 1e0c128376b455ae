#ifndef TOOLS_RPC_CLIENT_H_
#define TOOLS_RPC_CLIENT_H_

// A small blocking client of the agent's RPC interface: Go net/rpc over an
// HTTP CONNECT, gob encoding, one call at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"
#include "platform/gob/gob.h"
#include "telemetry/agent/records/record_schemas.h"

namespace ctl {

// The agent's RPC port.
inline constexpr uint16_t kAgentRpcPort = 65302;

struct ClientOptions {
  // Bounds the name lookup's connection attempts and the CONNECT exchange
  // together: an agent that accepts but never answers is given up on.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Bounds sending a call and receiving its whole reply; zero waits as long
  // as it takes (a port announcement waits for the agent's registration, a
  // collection for every data file).
  std::chrono::milliseconds call_timeout{0};
  // A collected document arrives in one message, so the message limit is
  // far above the decoder's default: the largest reply the agent sends.
  gob::Limits limits = [] {
    gob::Limits limits;
    limits.max_message_bytes = agent::kMaxReplyMessageBytes;
    return limits;
  }();
};

// What the agent answered to a call.
struct CallResult {
  // The call's error text as the agent sent it; empty when the call
  // succeeded and the reply record was filled.
  std::string error;
};

// One connection to the agent. Not thread-safe.
class RpcClient {
 public:
  // Connects to `address` ("host:port", see net::SplitHostPort and
  // net::Dial, whose errors it returns), sends the CONNECT request and
  // checks the answer. Errors besides theirs:
  //   "unexpected answer to CONNECT: \"HTTP/1.0 404 Not Found\""
  static base::Result<std::unique_ptr<RpcClient>> Dial(std::string_view address,
                                                       const ClientOptions& options);

  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends `service_method` ("Handler.GetTelemetryHandler") with `arg` and
  // waits for the answer. When the agent reports the call's error, the
  // result carries its text, the reply body is skipped and *reply is left
  // cleared; otherwise the reply is decoded into *reply (fields matched by
  // name). A failed status means the exchange itself failed: the connection
  // broke or timed out, or the answer could not be decoded; the client is
  // then unusable.
  base::Result<CallResult> Call(std::string_view service_method, const gob::Record& arg,
                                gob::Record* reply);

  // How the connection ends matters to a collection: the agent deletes the
  // files it handed out once the peer has the reply and closes in order
  // (or calls again, or lets its confirmation wait pass), and keeps them
  // when the connection is reset. So every end but CloseInOrder() is a
  // reset: SO_LINGER 0 is set as soon as the connection is made, and the
  // kernel then resets it also when the process dies (a signal, a kill,
  // the OOM killer).
  //
  // Closes in order: lingering back to normal, the write side first, then
  // the socket, with nothing left unread (unread data would turn the close
  // into a reset). Only for a call whose outcome is handled: a collection's
  // document stored or saved.
  void CloseInOrder();
  // Closes with a reset. The destructor does the same.
  void Reset();

 private:
  RpcClient(base::UniqueFd fd, const ClientOptions& options);

  using Deadline = std::chrono::steady_clock::time_point;  // max(): none

  base::Status Handshake(Deadline deadline);
  base::Status SendAll(std::string_view bytes, Deadline deadline);
  // Reads what is available (at least one byte) into *out.
  base::Status ReadSome(std::string* out, Deadline deadline);
  // Runs Decode(record) or Skip() (record null), reading as needed.
  base::Status Receive(gob::Record* record, Deadline deadline);

  base::UniqueFd fd_;
  const ClientOptions options_;
  gob::Encoder encoder_;
  gob::Decoder decoder_;
  uint64_t next_seq_ = 0;
  bool broken_ = false;
};

// Fetches `path` (e.g. the diagnostic page) from the agent's HTTP front
// with a plain GET, which runs no RPC method, and gives the body of a 200
// answer. Connecting and the whole exchange end after `limit`. Errors: those
// of net::Dial, "GET /debug/rpc: HTTP/1.0 404 Not Found", or the reading
// failure.
base::Result<std::string> FetchPage(std::string_view address, std::string_view path,
                                    std::chrono::milliseconds limit);

}  // namespace ctl

#endif  // TOOLS_RPC_CLIENT_H_
