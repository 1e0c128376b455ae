#ifndef TOOLS_FAKE_AGENT_H_
#define TOOLS_FAKE_AGENT_H_

#include <cstdint>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"

namespace ctl {

// A stand-in for the agent's RPC endpoint in tests: it listens on a loopback
// ephemeral port, takes one connection, reads the CONNECT request head,
// writes `answer` and then `stream` (a recorded server stream) at once, and
// records what the client sends until the client closes. With `hold_open`
// false it closes right after writing. Every wait gives up after 10 s, so a
// client that misbehaves fails its test instead of hanging it.
class FakeAgent {
 public:
  struct Script {
    std::string answer;
    std::string stream;
    bool hold_open = true;
  };
  // The agent's CONNECT answer, then `stream`.
  static Script Replay(std::string stream);
  // `ipv6` listens on ::1 instead of 127.0.0.1.
  explicit FakeAgent(Script script, bool ipv6 = false);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool listening() const { return listener_.valid(); }
  uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

  struct Seen {
    bool connected = false;
    std::string connect_request;  // the head up to its empty line
    std::string stream;           // every byte after it
    // How the client ended the connection (with hold_open): "closed" in
    // order, "reset", or "" when it was not seen.
    std::string ending;
  };
  // Waits for the connection to end and returns what the client sent.
  Seen Finish();

 private:
  void Serve();

  const Script script_;
  const bool ipv6_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  Seen seen_;
  std::thread thread_;
};

// A loopback port on which connections are refused: bound, never listened
// on, and held until destruction so that nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  uint16_t port() const { return port_; }
  std::string address() const;

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

// A stream recorded from Go's net/rpc (tests/vectors/gob in the source
// tree). The files belong to the tree: a missing one fails the calling test
// (and gives "").
std::string ReadVector(const std::string& name);

}  // namespace ctl

#endif  // TOOLS_FAKE_AGENT_H_
