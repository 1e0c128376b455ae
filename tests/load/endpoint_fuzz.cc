// Feeds arbitrary bytes to the agent's RPC endpoint over a loopback
// connection, as a peer sends them, and reads until the server ends the
// connection: the HTTP front, the RPC stream decoder, routing, the Handler
// and its records, the reply encoder and the server's buffers and threads.
// After the peer's end of input the server must close within seconds: a
// connection it keeps open is reported as a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "platform/netrpc/server.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/common/context.h"
#include "tests/util/test_context.h"

namespace {

// One outcome of each shape: a document, a handled failure, an untouched
// reply and (for every other call) a failed call.
class FixedMethods : public agent::HandlerMethods {
 public:
  agent::MethodOutcome GetTelemetryHandler(const agent::GetHealthReq& req) override {
    agent::MethodOutcome o;
    if (req.RunID % 2 == 1) {
      o.call_error = base::Status::Error("open /data/: no such file or directory");
      return o;
    }
    o.reply.HttpRespCode = 200;
    o.reply.JsonBytes = "{\n    \"ServerGUID\": \"g\",\n    \"Telemetry\": null\n}";
    o.delivery.delivered = [] {};
    o.delivery.not_delivered = [] {};
    return o;
  }
  agent::MethodOutcome TelemetryOptInHandler(const agent::OptInReq& req) override {
    agent::MethodOutcome o;
    o.reply.Err = true;
    o.reply.HttpErrorCode = agent::ErrOpeningTelConf;
    o.reply.HttpErrorMessage = req.OptInInfo;
    o.reply.HttpRespCode = 500;
    return o;
  }
  agent::MethodOutcome UpdateAgentConfig(const agent::AgtPelInfo&) override {
    return agent::MethodOutcome();
  }
};

// The endpoint, for the life of the process.
struct Endpoint {
  Endpoint() {
    t.MakeDirs();
    netrpc::ServerOptions options;
    options.address = "127.0.0.1";
    server = std::make_unique<netrpc::Server>(std::move(options));
    if (!server->Register(handler.Service()).ok() || !server->Listen().ok()) std::abort();
    thread = std::thread([this] { server->Serve(); });
    thread.detach();
  }
  telemetry::testing::TestContext t;
  FixedMethods methods;
  agent::Handler handler{t.ctx, methods};
  std::unique_ptr<netrpc::Server> server;
  std::thread thread;
};

// Never destroyed (its serving thread runs until the process ends), but
// its temporary directory goes when the fuzzer exits.
Endpoint& TheEndpoint() {
  static Endpoint* endpoint = [] {
    auto* e = new Endpoint();
    std::atexit([] { std::filesystem::remove_all(TheEndpoint().t.root); });
    return e;
  }();
  return *endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = TheEndpoint().server->port();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (fd >= 0) ::close(fd);
    // The fuzzer's own timer, or the ports still waiting out earlier
    // connections: not the server's doing.
    if (err == EINTR) return 0;
    if (err == EADDRNOTAVAIL && attempt < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::fprintf(stderr, "endpoint_fuzz: connect: %s\n", std::strerror(err));
    std::abort();
  }

  // Send everything while reading what comes back, then half-close and
  // read until the server closes.
  size_t sent = 0;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[65536];
  if (size == 0) ::shutdown(fd, SHUT_WR);
  while (!closed) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr,
                   "endpoint_fuzz: the server kept the connection open after end of input\n");
      std::abort();
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
    if (!closed && sent < size && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the server has closed
      if (sent == size) ::shutdown(fd, SHUT_WR);
    }
  }
  // A reset, not a close: at thousands of connections a second, sockets
  // left in TIME_WAIT would use up the ephemeral ports.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return 0;
}
