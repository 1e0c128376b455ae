/*
 * Checks address splitting against a table of accepted and rejected strings, and dialing against
 * real sockets on the loopback interface. The dialing tests use ports the kernel has just picked,
 * so no fixed number is assumed. A listener is held while connections should succeed, dropped at
 * once to get a refusal, or filled up to make a connect run into its deadline.
 */
#include "platform/net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

// Flattens either outcome into one string, so that a table row can expect a host and port or an
// error text in the same column.
std::string ToString(const base::Result<HostPort>& hp) {
  if (!hp.ok()) return "error: " + hp.status().message();
  return "host=" + hp->host + " port=" + std::to_string(hp->port);
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    const char* address;
    const char* want;
  };
  // The port rows sit on both sides of the range: 1 and 65302 pass, 0 and 65536 (one more than 16
  // bits hold) fail. In the row with \x1b the address holds a real ESC byte, while the expected
  // text spells it out with a backslash.
  const Case cases[] = {
      {"127.0.0.1:65302", "host=127.0.0.1 port=65302"},
      {"agent.example:1", "host=agent.example port=1"},
      {"[::1]:65302", "host=::1 port=65302"},
      {"[fe80::1%eth0]:80", "host=fe80::1%eth0 port=80"},
      {":65302", "host= port=65302"},
      {"localhost", "error: missing port in address 'localhost'"},
      {"[::1]", "error: missing port in address '[::1]'"},
      {"[::1:65302", "error: missing ']' in address '[::1:65302'"},
      {"[::1]x:1", "error: unexpected text after ']' in address '[::1]x:1'"},
      {"::1:65302",
       "error: too many colons (put an IPv6 address in brackets) in address '::1:65302'"},
      {"host:", "error: invalid port in address 'host:'"},
      {"host:0", "error: invalid port in address 'host:0'"},
      {"host:65536", "error: invalid port in address 'host:65536'"},
      {"host:http", "error: invalid port in address 'host:http'"},
      {"host:-1", "error: invalid port in address 'host:-1'"},
      {"host: 80", "error: invalid port in address 'host: 80'"},
      {"host:\x1b[2J", "error: invalid port in address 'host:\\x1b[2J'"},
      {"a]b:1", "error: unexpected bracket in address 'a]b:1'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToString(SplitHostPort(c.address)), c.want) << c.address;
  }
}

// A listener on 127.0.0.1 that never accepts: connections complete in the
// kernel until `backlog` of them wait.
base::UniqueFd Listen(int backlog, uint16_t* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(DialTest, Outcomes) {
  uint16_t open_port;
  // Four dials to this port succeed, three from the table and one without a deadline. None is
  // accepted, so all four must fit in the backlog of 16.
  base::UniqueFd listener = Listen(16, &open_port);
  uint16_t closed_port;
  // The refused row relies on this port staying unused until its turn.
  Listen(1, &closed_port);  // closed again at once
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port);

  struct Case {
    const char* what;
    HostPort target;
    std::string want;  // "" for a connection
  };
  const Case cases[] = {
      {"literal address", {"127.0.0.1", open_port}, ""},
      // May resolve to ::1 first, where nothing listens: the next address
      // is tried.
      {"name", {"localhost", open_port}, ""},
      {"no host: the local system", {"", open_port}, ""},
      {"refused",
       {"127.0.0.1", closed_port},
       "dial tcp " + refused + ": connect: connection refused"},
      {"port 0", {"127.0.0.1", 0}, "dial tcp: invalid port 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<base::UniqueFd> fd = Dial(c.target, std::chrono::steady_clock::now() + 10s);
    if (!c.want.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.status().message(), c.want);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.status().ToString();
    // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, so each needs its own
    // fcntl query.
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  }
  // Without a deadline as well.
  EXPECT_TRUE(Dial({"127.0.0.1", open_port}, kNoDeadline).ok());
}

TEST(DialTest, ConnectingEndsAtTheDeadline) {
  // A listener whose accept queue is full drops further connection
  // requests, so the next connect waits until the deadline.
  uint16_t port;
  base::UniqueFd listener = Listen(0, &port);
  std::vector<base::UniqueFd> queued;
  // Even a backlog of 0 can let a connection through, so the timeout may come at any of the eight
  // attempts; the first failure decides the test.
  for (int i = 0; i < 8; ++i) {
    base::Result<base::UniqueFd> fd =
        Dial({"127.0.0.1", port}, std::chrono::steady_clock::now() + 200ms);
    if (!fd.ok()) {
      EXPECT_EQ(fd.status().message(),
                "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
      return;
    }
    queued.push_back(std::move(fd).value());
  }
  FAIL() << "the accept queue never filled";
}

}  // namespace
}  // namespace net
