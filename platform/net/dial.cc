/*
 * Parses "host:port" text and opens TCP connections. Dial resolves the host and passes its IPv4
 * and IPv6 addresses, in the resolver's order, to ConnectOne until one connects. All attempts
 * share one deadline, so a slow address uses up time of those after it. Failures come back as a
 * status with readable text, and if no attempt succeeds the first one's error is reported.
 */
#include "platform/net/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "platform/base/printable.h"
#include "platform/base/str_util.h"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// Addresses and names are shown cut short: they come from operators and
// configuration files, not from us.
constexpr size_t kMaxShownBytes = 256;

// "127.0.0.1:65302" or "[::1]:65302".
std::string AddressText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags keep this from starting a name lookup just to word an error.
  if (::getnameinfo(addr, len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) return base::StrCat("[", host, "]:", port);
  return base::StrCat(host, ":", port);
}

// One connection attempt to one resolved address, bounded by `deadline`.
base::Result<base::UniqueFd> ConnectOne(const addrinfo& ai, Deadline deadline) {
  std::string prefix = base::StrCat("dial tcp ", AddressText(ai.ai_addr, ai.ai_addrlen), ": ");
  // `err` is passed by value, so errno is read before building the text can change it.
  auto fail = [&](std::string_view op, int err) {
    return base::Status::Error(base::StrCat(prefix, op, ": ", base::ErrnoText(err)));
  };
  // Non-blocking, so that connect returns at once and poll can bound the wait. The caller receives
  // the descriptor still in that mode.
  base::UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return fail("socket", errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  // An interrupted connect carries on in the background like one in progress, so both are waited
  // for instead of being started again.
  if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      // Rounded up: with 0.3 ms left this waits 1 ms, where rounding down would give 0 and report
      // a timeout too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return base::Status::Error(base::StrCat(prefix, "i/o timeout"));
      timeout_ms =
          static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno != EINTR) return fail("poll", errno);
    if (n > 0) break;
    // Interrupted or timed out: the deadline check above decides.
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded (0) or why
  // it failed.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail("connect", err);
  return fd;
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Status::Error(
        base::StrCat(why, " in address '", base::Printable(address, kMaxShownBytes), "'"));
  };
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    // "[::1]:80" gives the host "::1" and leaves ":80" as the rest.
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
    // First and last colon differ, as in "::1:80", where the end of the address would be
    // ambiguous.
    if (address.find(':') != colon) {
      return fail("too many colons (put an IPv6 address in brackets)");
    }
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  // Catches strays such as "a]:80" or "[[::1]:80", whose host would be "[::1".
  if (out.host.find_first_of("[]") != std::string::npos) return fail("unexpected bracket");
  // Decimal digits only: no sign, no blanks, no service names.
  uint32_t value = 0;
  // Five digits at most keep the value within 99999, so it cannot overflow. Leading zeros count
  // towards the length: "00080" is 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return fail("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return fail("invalid port");
  out.port = static_cast<uint16_t>(value);
  return out;
}

base::Result<base::UniqueFd> Dial(const HostPort& target, Deadline deadline) {
  if (target.port == 0) return base::Status::Error("dial tcp: invalid port 0");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string port = std::to_string(target.port);
  addrinfo* list = nullptr;
  // No host: the local system's loopback addresses.
  int rc = ::getaddrinfo(target.host.empty() ? nullptr : target.host.c_str(), port.c_str(), &hints,
                         &list);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno, so it is read before any other call.
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : std::string(::gai_strerror(rc));
    return base::Status::Error(
        base::StrCat("dial tcp: lookup ", base::Printable(target.host, kMaxShownBytes), ": ", why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  base::Status first_error;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    base::Result<base::UniqueFd> fd = ConnectOne(*ai, deadline);
    if (fd.ok()) return fd;
    // An ok status here means that no attempt has failed yet, so later errors do not replace the
    // first.
    if (first_error.ok()) first_error = fd.status();
    if (deadline != kNoDeadline && Clock::now() >= deadline) break;
  }
  // Still ok after the loop: every address was of another family and none was tried.
  if (first_error.ok()) return base::Status::Error("dial tcp: no address to connect to");
  return first_error;
}

}  // namespace net
