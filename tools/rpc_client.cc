#include "tools/rpc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

#include "platform/base/printable.h"
#include "platform/base/str_util.h"
#include "platform/net/dial.h"
#include "platform/netrpc/protocol.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// The request that opens the RPC stream, byte for byte as the agent's Go
// peers send it, and the only answer that opens it.
// The CONNECT answer's status line, without its two line feeds.
constexpr std::string_view kConnectedStatusLine =
    netrpc::kConnectedAnswer.substr(0, netrpc::kConnectedAnswer.size() - 2);
// An answer head longer than this is not the agent's.
constexpr size_t kMaxAnswerHeadBytes = 16 * 1024;
constexpr size_t kReadChunkBytes = 256 * 1024;
// A diagnostic page longer than this is not the agent's.
constexpr size_t kMaxPageBytes = 1024 * 1024;

using net::kNoDeadline;

Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  return limit.count() > 0 ? Clock::now() + limit : kNoDeadline;
}

// Waits until `fd` is ready for `events`; fails as "i/o timeout" at the
// deadline.
base::Status WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return base::Status::Error("i/o timeout");
      timeout_ms =
          static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return base::Status::Ok();
    if (n < 0 && errno != EINTR) return base::Status::Error(base::ErrnoText(errno));
  }
}

// The first line of an answer head, without its line end.
std::string_view FirstLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The length of the head (up to and including its empty line) when `data`
// holds a whole one, else 0. Lines may end with CR LF or a bare LF.
size_t HeadLength(std::string_view data) {
  size_t start = 0;
  for (;;) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) return 0;
    std::string_view line = data.substr(start, end - start);
    if (line.empty() || line == "\r") return end + 1;
    start = end + 1;
  }
}

// Receives at least one byte into [buf, buf + size), waiting for them until
// the deadline; fails when the peer has closed or on a socket error.
base::Result<size_t> RecvSome(int fd, char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Status::Error("connection closed by the peer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Status::Error(base::StrCat("read: ", base::ErrnoText(errno)));
    }
    if (base::Status s = WaitFor(fd, POLLIN, deadline); !s.ok()) {
      return base::Status::Error(base::StrCat("read: ", s.message()));
    }
  }
}

}  // namespace

RpcClient::RpcClient(base::UniqueFd fd, const ClientOptions& options)
    : fd_(std::move(fd)), options_(options), decoder_(options.limits) {}

RpcClient::~RpcClient() { Reset(); }

void RpcClient::CloseInOrder() {
  if (!fd_.valid()) return;
  linger normal{0, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &normal, sizeof normal);
  ::shutdown(fd_.get(), SHUT_WR);
  // Whatever has arrived unasked is read away first: closing with unread
  // data would reset the connection.
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  fd_.Reset();
}

void RpcClient::Reset() {
  // SO_LINGER 0 is set from the start (Dial).
  fd_.Reset();
}

base::Result<std::unique_ptr<RpcClient>> RpcClient::Dial(std::string_view address,
                                                         const ClientOptions& options) {
  base::Result<net::HostPort> target = net::SplitHostPort(address);
  if (!target.ok()) return target.status();
  // One deadline for connecting and the CONNECT exchange: an agent that
  // accepts but never answers is given up on as well.
  Clock::time_point deadline = DeadlineAfter(options.connect_timeout);
  base::Result<base::UniqueFd> fd = net::Dial(*target, deadline);
  if (!fd.ok()) return fd.status();
  // From here on, closing the socket (or dying) resets the connection;
  // only CloseInOrder() ends it with a FIN.
  linger abort{1, 0};
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) {
    return base::Status::Error(base::StrCat("setsockopt SO_LINGER: ", base::ErrnoText(errno)));
  }
  std::unique_ptr<RpcClient> client(new RpcClient(std::move(*fd), options));
  if (base::Status s = client->Handshake(deadline); !s.ok()) return s;
  return client;
}

base::Status RpcClient::Handshake(Deadline deadline) {
  if (base::Status s = SendAll(netrpc::kConnectRequest, deadline); !s.ok()) return s;
  std::string data;
  size_t head_length = 0;
  while ((head_length = HeadLength(data)) == 0) {
    if (data.size() > kMaxAnswerHeadBytes) {
      return base::Status::Error(base::StrCat("unexpected answer to CONNECT: \"",
                                              base::Printable(FirstLine(data), 200), "\""));
    }
    std::string chunk;
    base::Status s = ReadSome(&chunk, deadline);
    if (!s.ok()) {
      if (data.empty())
        return base::Status::Error(base::StrCat("reading the answer to CONNECT: ", s.message()));
      return base::Status::Error(base::StrCat("unexpected answer to CONNECT: \"",
                                              base::Printable(FirstLine(data), 200), "\" (",
                                              s.message(), ")"));
    }
    data += chunk;
  }
  std::string_view status_line = FirstLine(data);
  if (status_line != kConnectedStatusLine) {
    return base::Status::Error(
        base::StrCat("unexpected answer to CONNECT: \"", base::Printable(status_line, 200), "\""));
  }
  // Whatever follows the head already belongs to the RPC stream.
  decoder_.Feed(std::string_view(data).substr(head_length));
  return base::Status::Ok();
}

base::Status RpcClient::SendAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Status::Error(base::StrCat("write: ", base::ErrnoText(errno)));
    }
    if (base::Status s = WaitFor(fd_.get(), POLLOUT, deadline); !s.ok()) {
      return base::Status::Error(base::StrCat("write: ", s.message()));
    }
  }
  return base::Status::Ok();
}

base::Status RpcClient::ReadSome(std::string* out, Deadline deadline) {
  out->resize(kReadChunkBytes);
  base::Result<size_t> n = RecvSome(fd_.get(), out->data(), out->size(), deadline);
  if (!n.ok()) return n.status();
  out->resize(*n);
  return base::Status::Ok();
}

base::Status RpcClient::Receive(gob::Record* record, Deadline deadline) {
  for (;;) {
    base::Result<gob::Progress> progress = record ? decoder_.Decode(record) : decoder_.Skip();
    if (!progress.ok()) return progress.status();
    if (*progress == gob::Progress::kDone) return base::Status::Ok();
    // Straight into the decoder's buffer: a collected document arrives in
    // its final place, and the reply record borrows it from there.
    const std::span<char> room = decoder_.FeedBuffer(kReadChunkBytes);
    base::Result<size_t> n = RecvSome(fd_.get(), room.data(), room.size(), deadline);
    if (!n.ok()) return n.status();
    decoder_.Fed(*n);
  }
}

base::Result<CallResult> RpcClient::Call(std::string_view service_method, const gob::Record& arg,
                                         gob::Record* reply) {
  if (broken_) return base::Status::Error("the connection failed earlier");
  // Any failure below leaves the stream somewhere inside a message.
  broken_ = true;
  Deadline deadline = DeadlineAfter(options_.call_timeout);
  const uint64_t seq = next_seq_++;

  gob::Record header(netrpc::RequestSchema());
  header.SetString("ServiceMethod", std::string(service_method));
  header.SetUint("Seq", seq);
  std::string out;
  encoder_.Encode(header, &out);
  encoder_.Encode(arg, &out);
  if (base::Status s = SendAll(out, deadline); !s.ok()) {
    return base::Status::Error(base::StrCat("sending the call: ", s.message()));
  }

  gob::Record response(netrpc::ResponseSchema());
  if (base::Status s = Receive(&response, deadline); !s.ok()) {
    return base::Status::Error(base::StrCat("reading the reply header: ", s.message()));
  }
  if (response.GetUint("Seq") != seq) {
    return base::Status::Error(
        base::StrCat("reply to call ", response.GetUint("Seq"), " while waiting for call ", seq));
  }
  CallResult result;
  result.error = std::string(response.GetString("Error"));
  if (!result.error.empty()) {
    // The body of a failed call is a placeholder. The call's error is what
    // matters, so a body that cannot be read only ends the connection.
    reply->Clear();
    if (Receive(nullptr, deadline).ok()) broken_ = false;
    return result;
  }
  if (base::Status s = Receive(reply, deadline); !s.ok()) {
    return base::Status::Error(base::StrCat("reading the reply: ", s.message()));
  }
  broken_ = false;
  return result;
}

base::Result<std::string> FetchPage(std::string_view address, std::string_view path,
                                    std::chrono::milliseconds limit) {
  base::Result<net::HostPort> target = net::SplitHostPort(address);
  if (!target.ok()) return target.status();
  const Clock::time_point deadline = DeadlineAfter(limit);
  base::Result<base::UniqueFd> fd = net::Dial(*target, deadline);
  if (!fd.ok()) return fd.status();
  const std::string request = base::StrCat("GET ", path, " HTTP/1.0\r\n\r\n");
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd->get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Status s = WaitFor(fd->get(), POLLOUT, deadline); !s.ok()) return s;
    } else if (errno != EINTR) {
      return base::Status::Error(base::StrCat("write: ", base::ErrnoText(errno)));
    }
  }
  // The answer ends when the server closes.
  std::string answer;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > kMaxPageBytes) return base::Status::Error("answer too large");
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Status::Error(base::StrCat("read: ", base::ErrnoText(errno)));
    }
    if (base::Status s = WaitFor(fd->get(), POLLIN, deadline); !s.ok()) {
      return base::Status::Error(base::StrCat("read: ", s.message()));
    }
  }
  size_t head = HeadLength(answer);
  std::string_view status_line = FirstLine(answer);
  // "HTTP/1.x 200 ..."
  if (head == 0 || status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      status_line.substr(8, 5) != " 200 ") {
    return base::Status::Error(base::StrCat("GET ", path, ": ", base::Printable(status_line, 200)));
  }
  return answer.substr(head);
}

}  // namespace ctl
