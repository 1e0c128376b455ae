#ifndef PLATFORM_NET_DIAL_H_
#define PLATFORM_NET_DIAL_H_

// Opening TCP connections: the one place that splits "host:port", checks
// the port, resolves the host and connects, for every client we have.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"

namespace net {

struct HostPort {
  std::string host;  // a name or a literal address, without brackets; "" is the local system
  uint16_t port = 0;
};

// Splits "host:port", "[ipv6]:port" or ":port" (the local system). The port
// is decimal, 1 to 65535. Errors name the fault and the address, with bytes
// that are not printable shown escaped: "missing port in address 'x'",
// "invalid port in address 'x:0'", "missing ']' in address '[::1'",
// "unexpected text after ']' in address '[::1]x'", "unexpected bracket in
// address 'a]:1'", "too many colons (put an IPv6 address in brackets) in
// address '::1:80'".
base::Result<HostPort> SplitHostPort(std::string_view address);

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Opens a TCP connection to `target`: resolves the host (a literal address
// is taken as it is) and tries each of its addresses in turn, as a
// resolver may list first one that is not reachable, until one accepts.
// Connecting, name resolution excepted, ends at `deadline`. The socket is
// close-on-exec and non-blocking. A failure reports the first address's
// error, which names the address the caller most likely meant:
//   "dial tcp 127.0.0.1:389: connect: connection refused"
//   "dial tcp [::1]:389: i/o timeout"
//   "dial tcp: lookup nosuch.example: Name or service not known"
//   "dial tcp: invalid port 0"
base::Result<base::UniqueFd> Dial(const HostPort& target, Deadline deadline);

}  // namespace net

#endif  // PLATFORM_NET_DIAL_H_
