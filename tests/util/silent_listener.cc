/*
 * Opens a listening TCP socket on an IPv4 address; the caller owns the descriptor.
 */
#include "tests/util/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace telemetry::testing {

base::UniqueFd SilentListener(const std::string& ip, int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a numeric IPv4 address, so a host name such as "localhost" gives
  // an invalid descriptor.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

}  // namespace telemetry::testing
