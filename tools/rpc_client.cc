#include "tools/rpc_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/netrpc/protocol.h"
#include "tools/printable.h"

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

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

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

// "127.0.0.1:65302" or "[::1]:65302".
std::string FormatAddress(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(addr, len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) return base::StrCat("[", host, "]:", port);
  return base::StrCat(host, ":", port);
}

// Opens a TCP connection to `addr`, non-blocking, by the deadline.
base::Result<base::UniqueFd> ConnectTo(const addrinfo& ai, Clock::time_point deadline) {
  std::string prefix = base::StrCat("dial tcp ", FormatAddress(ai.ai_addr, ai.ai_addrlen), ": ");
  base::UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid())
    return base::Status::Error(base::StrCat(prefix, "socket: ", base::ErrnoText(errno)));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    return base::Status::Error(base::StrCat(prefix, "connect: ", base::ErrnoText(errno)));
  }
  if (base::Status s = WaitFor(fd.get(), POLLOUT, deadline); !s.ok()) {
    return base::Status::Error(base::StrCat(prefix, s.message()));
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
  if (err != 0) return base::Status::Error(base::StrCat(prefix, "connect: ", base::ErrnoText(err)));
  return fd;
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

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Status::Error(base::StrCat(why, " in address '", Printable(address, 256), "'"));
  };
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']'");
    out.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port");
    if (rest.front() != ':') return fail("unexpected text after ']'");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    if (address.find(':') != colon)
      return fail("too many colons (put an IPv6 address in brackets)");
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  if (out.host.find_first_of("[]") != std::string::npos) return fail("unexpected bracket");
  uint32_t value = 0;
  if (port.empty() || port.size() > 5) return fail("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return fail("invalid port");
  out.port = static_cast<uint16_t>(value);
  return out;
}

RpcClient::RpcClient(base::UniqueFd fd, const ClientOptions& options)
    : fd_(std::move(fd)), options_(options), decoder_(options.limits) {}

base::Result<std::unique_ptr<RpcClient>> RpcClient::Dial(std::string_view address,
                                                         const ClientOptions& options) {
  base::Result<HostPort> target = SplitHostPort(address);
  if (!target.ok()) return target.status();
  Clock::time_point deadline = DeadlineAfter(options.connect_timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string port = std::to_string(target->port);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(target->host.empty() ? nullptr : target->host.c_str(), port.c_str(),
                         &hints, &list);
  if (rc != 0) {
    return base::Status::Error(
        base::StrCat("dial tcp: lookup ", Printable(target->host, 256), ": ",
                     rc == EAI_SYSTEM ? base::ErrnoText(errno) : std::string(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  // Try each address in turn, as a resolver may list one that is not
  // reachable first; report the first failure, which names the address the
  // user most likely meant.
  base::Status first_error;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    base::Result<base::UniqueFd> fd = ConnectTo(*ai, deadline);
    if (!fd.ok()) {
      if (first_error.ok()) first_error = fd.status();
      continue;
    }
    std::unique_ptr<RpcClient> client(new RpcClient(std::move(*fd), options));
    if (base::Status s = client->Handshake(deadline); !s.ok()) return s;
    return client;
  }
  if (first_error.ok()) first_error = base::Status::Error("dial tcp: no address to connect to");
  return first_error;
}

base::Status RpcClient::Handshake(Deadline deadline) {
  if (base::Status s = SendAll(netrpc::kConnectRequest, deadline); !s.ok()) return s;
  std::string data;
  size_t head_length = 0;
  while ((head_length = HeadLength(data)) == 0) {
    if (data.size() > kMaxAnswerHeadBytes) {
      return base::Status::Error(
          base::StrCat("unexpected answer to CONNECT: \"", Printable(FirstLine(data), 200), "\""));
    }
    std::string chunk;
    base::Status s = ReadSome(&chunk, deadline);
    if (!s.ok()) {
      if (data.empty())
        return base::Status::Error(base::StrCat("reading the answer to CONNECT: ", s.message()));
      return base::Status::Error(base::StrCat("unexpected answer to CONNECT: \"",
                                              Printable(FirstLine(data), 200), "\" (", s.message(),
                                              ")"));
    }
    data += chunk;
  }
  std::string_view status_line = FirstLine(data);
  if (status_line != kConnectedStatusLine) {
    return base::Status::Error(
        base::StrCat("unexpected answer to CONNECT: \"", Printable(status_line, 200), "\""));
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
  for (;;) {
    ssize_t n = ::recv(fd_.get(), out->data(), out->size(), 0);
    if (n > 0) {
      out->resize(static_cast<size_t>(n));
      return base::Status::Ok();
    }
    if (n == 0) return base::Status::Error("connection closed by the peer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Status::Error(base::StrCat("read: ", base::ErrnoText(errno)));
    }
    if (base::Status s = WaitFor(fd_.get(), POLLIN, deadline); !s.ok()) {
      return base::Status::Error(base::StrCat("read: ", s.message()));
    }
  }
}

base::Status RpcClient::Receive(gob::Record* record, Deadline deadline) {
  std::string chunk;
  for (;;) {
    base::Result<gob::Progress> progress = record ? decoder_.Decode(record) : decoder_.Skip();
    if (!progress.ok()) return progress.status();
    if (*progress == gob::Progress::kDone) return base::Status::Ok();
    if (base::Status s = ReadSome(&chunk, deadline); !s.ok()) return s;
    decoder_.Feed(chunk);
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

}  // namespace ctl
