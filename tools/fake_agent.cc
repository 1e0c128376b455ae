/*
 * Plays the server side of one RPC connection on a loopback socket, so a test can drive a client
 * against scripted bytes and then inspect what it sent. The constructor binds and listens before
 * starting the thread, so a client may connect once it returns. The thread runs Serve(), which
 * fills seen_; Finish() joins it before copying seen_, so the two never touch it at once.
 */
#include "tools/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "gtest/gtest.h"
#include "platform/base/str_util.h"

namespace ctl {

namespace {

constexpr int kWaitMs = 10000;

// Hang-up and socket errors also make poll() return above 0, so true means that recv() or
// accept4() will not block, not that data is there.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, kWaitMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // kill the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Binds a loopback socket to an ephemeral port; returns the port.
uint16_t BindLoopback(int fd, bool ipv6) {
  if (ipv6) {
    // The port stays zero here, so the kernel picks a free one and getsockname() reads it back; a
    // return of 0 means bind() failed.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin6_port);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

FakeAgent::Script FakeAgent::Replay(std::string stream) {
  return Script{"HTTP/1.0 200 Connected to Go RPC\n\n", std::move(stream), true};
}

FakeAgent::FakeAgent(Script script, bool ipv6) : script_(std::move(script)), ipv6_(ipv6) {
  base::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  port_ = BindLoopback(fd.get(), ipv6);
  if (port_ == 0 || ::listen(fd.get(), 4) != 0) return;
  // Must precede the thread's start, since Serve() polls listener_ at once. The early returns
  // above leave it invalid, which listening() reports.
  listener_ = std::move(fd);
  thread_ = std::thread([this] { Serve(); });
}

FakeAgent::~FakeAgent() {
  // Destroying a joinable std::thread would end the process.
  if (thread_.joinable()) thread_.join();
}

std::string FakeAgent::address() const {
  return ipv6_ ? base::StrCat("[::1]:", port_) : base::StrCat("127.0.0.1:", port_);
}

FakeAgent::Seen FakeAgent::Finish() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

void FakeAgent::Serve() {
  if (!WaitReadable(listener_.get())) return;
  base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // One connection is served, so the listener is closed as soon as accept4() returns.
  listener_.Reset();
  if (!conn.valid()) return;
  seen_.connected = true;

  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  // Searches all of the data each time, because the two line feeds may arrive in separate reads.
  while ((head_end = data.find("\n\n")) == std::string::npos) {
    if (!WaitReadable(conn.get())) return;
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      seen_.connect_request = data;
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  // With "A\n\nB", head_end is 1: the request is "A\n\n" and "B" already belongs to the stream.
  seen_.connect_request = data.substr(0, head_end + 2);
  seen_.stream = data.substr(head_end + 2);

  SendAll(conn.get(), script_.answer);
  SendAll(conn.get(), script_.stream);
  if (!script_.hold_open) return;
  while (WaitReadable(conn.get())) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A FIN reads as 0 and an RST as ECONNRESET; a wait that times out leaves `ending` empty.
    if (n == 0) seen_.ending = "closed";
    if (n < 0 && errno == ECONNRESET) seen_.ending = "reset";
    if (n <= 0) return;
    seen_.stream.append(buf, static_cast<size_t>(n));
  }
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_.valid()) port_ = BindLoopback(fd_.get(), false);
}

std::string RefusingPort::address() const { return base::StrCat("127.0.0.1:", port_); }

std::string ReadVector(const std::string& name) {
  const std::string path = std::string(AGENT_SOURCE_DIR) + "/tests/vectors/gob/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Non-fatal, so this function can still return a value.
    ADD_FAILURE() << "cannot read the recorded stream " << path;
    return "";
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace ctl
