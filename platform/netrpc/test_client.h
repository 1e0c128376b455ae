#ifndef PLATFORM_NETRPC_TEST_CLIENT_H_
#define PLATFORM_NETRPC_TEST_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"
#include "platform/gob/gob.h"

namespace netrpc {

// A blocking loopback client for tests: raw bytes, or calls in the peers'
// wire format. Every read gives up after 10 seconds, so a server that fails
// to answer fails the test instead of hanging it.
class TestClient {
 public:
  struct Options {
    // The local address the connection comes from (any of 127.0.0.0/8).
    std::string source = "127.0.0.1";
    // SO_RCVBUF, set before connecting (0: the system's default).
    int receive_buffer = 0;
  };

  // Opens a TCP connection to 127.0.0.1:port.
  static base::Result<std::unique_ptr<TestClient>> Open(uint16_t port, const Options& options);
  static base::Result<std::unique_ptr<TestClient>> Open(uint16_t port) {
    return Open(port, Options());
  }
  // Opens a connection and performs the CONNECT exchange.
  static base::Result<std::unique_ptr<TestClient>> Connect(uint16_t port, const Options& options);
  static base::Result<std::unique_ptr<TestClient>> Connect(uint16_t port) {
    return Connect(port, Options());
  }

  int fd() const { return fd_.get(); }
  // Bounds on the replies read from here on (the decoder's default takes
  // messages up to 1 MiB). REQUIRES: no reply partly read.
  void SetLimits(const gob::Limits& limits) { decoder_ = std::make_unique<gob::Decoder>(limits); }

  base::Status Send(std::string_view bytes);
  // Sends a call header and its argument, with this stream's encoder.
  base::Status SendCall(std::string_view service_method, uint64_t seq, const gob::Record& arg);
  // Half-closes the sending side.
  void CloseSend();
  // Closes with a reset (SO_LINGER 0).
  void Reset();

  // Reads exactly n bytes.
  base::Result<std::string> ReadExactly(size_t n);
  // Reads until the server closes; fails on a time-out or a reset.
  base::Result<std::string> ReadToEnd();

  struct ReplyHeader {
    std::string service_method;
    uint64_t seq = 0;
    std::string error;
  };
  // Reads a reply header and its body; the body goes into *body when given
  // (and when the call succeeded), else it is skipped.
  base::Result<ReplyHeader> ReadReply(gob::Record* body);

 private:
  explicit TestClient(base::UniqueFd fd)
      : fd_(std::move(fd)), decoder_(std::make_unique<gob::Decoder>()) {}
  base::Status Fill();  // reads some bytes into the decoder

  base::UniqueFd fd_;
  gob::Encoder encoder_;
  std::unique_ptr<gob::Decoder> decoder_;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_TEST_CLIENT_H_
