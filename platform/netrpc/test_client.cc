/*
 * Drives a server over one blocking loopback socket, either with raw bytes or with gob-encoded
 * calls. Connect() is Open() plus the HTTP-style handshake, after which each SendCall() can be
 * answered through ReadReply(), whose caller matches replies to calls by the sequence number.
 * ReadReply() pulls bytes through Fill() into the decoder, which may take in more than one reply's
 * worth. ReadExactly() and ReadToEnd() read the socket directly and don't see bytes the decoder
 * already holds, so raw reads belong before the first ReadReply().
 */
#include "platform/netrpc/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/str_util.h"
#include "platform/netrpc/server.h"

namespace netrpc {

namespace {

const gob::StructSchema kRequest{
    "Request", {{"ServiceMethod", gob::Kind::kString}, {"Seq", gob::Kind::kUint}}};
const gob::StructSchema kResponse{"Response",
                                  {{"ServiceMethod", gob::Kind::kString},
                                   {"Seq", gob::Kind::kUint},
                                   {"Error", gob::Kind::kString}}};

}  // namespace

base::Result<std::unique_ptr<TestClient>> TestClient::Open(uint16_t port, const Options& options) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Status::FromErrno("socket", "", errno);
  int one = 1;
  // TCP settles its window scaling in the handshake, so a small buffer has to be in place before
  // connect() to limit the window reliably.
  if (options.receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof options.receive_buffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // inet_pton() returns 0 for malformed text without setting errno, hence the plain error.
  if (::inet_pton(AF_INET, options.source.c_str(), &source.sin_addr) != 1) {
    return base::Status::Error(base::StrCat("bad source address ", options.source));
  }
  // The port is chosen at connect(), as without the bind.
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    return base::Status::FromErrno("bind", options.source, errno);
  }
  // The limit applies to each socket call, not to a whole read: a server that trickles bytes can
  // keep ReadExactly() going well past 10 seconds.
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Status::FromErrno("connect", "127.0.0.1", errno);
  }
  return std::unique_ptr<TestClient>(new TestClient(std::move(fd)));
}

base::Result<std::unique_ptr<TestClient>> TestClient::Connect(uint16_t port,
                                                              const Options& options) {
  base::Result<std::unique_ptr<TestClient>> client = Open(port, options);
  if (!client.ok()) return client;
  if (base::Status s = (*client)->Send("CONNECT /_goRPC_ HTTP/1.0\n\n"); !s.ok()) return s;
  // Takes the answer's length and no more, so that any reply bytes behind it stay in the socket
  // for the decoder.
  base::Result<std::string> answer = (*client)->ReadExactly(kConnectedAnswer.size());
  if (!answer.ok()) return answer.status();
  if (*answer != kConnectedAnswer) {
    return base::Status::Error(base::StrCat("unexpected CONNECT answer: ", *answer));
  }
  return client;
}

base::Status TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::FromErrno("send", "", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

base::Status TestClient::SendCall(std::string_view service_method, uint64_t seq,
                                  const gob::Record& arg) {
  gob::Record header(kRequest);
  header.SetString("ServiceMethod", std::string(service_method));
  header.SetUint("Seq", seq);
  std::string out;
  encoder_.Encode(header, &out);
  encoder_.Encode(arg, &out);
  return Send(out);
}

void TestClient::CloseSend() { ::shutdown(fd_.get(), SHUT_WR); }

void TestClient::Reset() {
  // Lingering on with zero seconds makes close() drop unsent data and send RST rather than FIN.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.Reset();
}

// With n = 10 and chunks of 4 and 6 bytes, got goes 0, 4, 10; a close after the first chunk gives
// "closed after 4 of 10 bytes".
base::Result<std::string> TestClient::ReadExactly(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Status::FromErrno("recv", "", errno);
    if (r == 0) return base::Status::Error(base::StrCat("closed after ", got, " of ", n, " bytes"));
    got += static_cast<size_t>(r);
  }
  return out;
}

base::Result<std::string> TestClient::ReadToEnd() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Status::FromErrno("recv", "", errno);
    if (r == 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

// One successful recv() per call; the loop repeats only when a signal interrupts it.
base::Status TestClient::Fill() {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Status::FromErrno("recv", "", errno);
    if (r == 0) return base::Status::Error("connection closed");
    decoder_->Feed(std::string_view(buf, static_cast<size_t>(r)));
    return base::Status::Ok();
  }
}

base::Result<TestClient::ReplyHeader> TestClient::ReadReply(gob::Record* body) {
  gob::Record header(kResponse);
  for (;;) {
    base::Result<gob::Progress> p = decoder_->Decode(&header);
    if (!p.ok()) return p.status();
    if (*p == gob::Progress::kDone) break;
    if (base::Status s = Fill(); !s.ok()) return s;
  }
  ReplyHeader reply{std::string(header.GetString("ServiceMethod")), header.GetUint("Seq"),
                    std::string(header.GetString("Error"))};
  // A body follows the header even when the call failed, and must be consumed or the next
  // ReadReply() would take it for a header. On a failed call it is skipped and *body stays
  // untouched.
  for (;;) {
    base::Result<gob::Progress> p =
        body != nullptr && reply.error.empty() ? decoder_->Decode(body) : decoder_->Skip();
    if (!p.ok()) return p.status();
    if (*p == gob::Progress::kDone) break;
    if (base::Status s = Fill(); !s.ok()) return s;
  }
  return reply;
}

}  // namespace netrpc
