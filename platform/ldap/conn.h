#ifndef PLATFORM_LDAP_CONN_H_
#define PLATFORM_LDAP_CONN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"
#include "platform/ldap/message.h"

struct x509_store_st;  // OpenSSL's X509_STORE
struct ssl_st;         // OpenSSL's SSL

namespace ldap {

// Most bytes of answers one search may gather (entries and the final
// result together); a server that sends more fails the search. Decoded
// entries take at most about sixteen times their encoded size.
inline constexpr size_t kMaxSearchSize = 16 * 1024 * 1024;

// How the directory server is verified, for TLS from the start and for
// StartTLS alike.
struct TlsConfig {
  // The trust anchors: a chain that reaches any certificate of the store,
  // root or not, is trusted; the system's CA certificates are not used.
  // Borrowed: a reference is taken for the life of the TLS session.
  x509_store_st* roots = nullptr;
  // Sent as the server name (SNI) and required in the server certificate's
  // subjectAltName (a DNS name, or an IP address when the name is one; the
  // subject common name is not consulted). Empty fails the handshake: a
  // server is never accepted without a name check.
  std::string server_name;
};

// How long a connection waits. A server that accepted the connection and
// then went silent never gets better by waiting, so every wait ends.
struct Limits {
  // Opening the TCP connection, name resolution excepted.
  std::chrono::milliseconds connect{0};
  // Each TLS handshake, and the whole answer of each operation (StartTLS,
  // bind, one search), counted from when its request starts going out.
  std::chrono::milliseconds answer{0};
};

// One LDAPv3 connection (RFC 4511), plain, upgraded with StartTLS, or TLS
// from the start. Operations run one at a time; each waits until the server
// answers, closes the connection or the answer limit passes. Message ids
// count up from 1.
//
// After a failed read or write, a malformed answer, a notice of
// disconnection or an answer that did not come in time the connection is
// unusable: later operations fail at once. An LDAP result other than
// success leaves it usable.
//
// Not thread-safe. The destructor closes the connection (see Close).
class Conn {
 public:
  // Opens a TCP connection to `address` ("host:port" or "[v6addr]:port",
  // see net::SplitHostPort) within limits.connect. Errors are net::Dial's,
  // like "dial tcp 127.0.0.1:389: connect: connection refused", or
  // "dial tcp: " and net::SplitHostPort's for a malformed address.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& address, const Limits& limits);
  // Dial, then the TLS handshake with `tls`; the socket is closed when the
  // handshake fails.
  static base::Result<std::unique_ptr<Conn>> DialTls(const std::string& address,
                                                     const TlsConfig& tls, const Limits& limits);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // The StartTLS extended operation, then the TLS handshake on the same
  // socket; each has the answer limit. REQUIRES: the connection is not
  // using TLS yet.
  base::Status StartTls(const TlsConfig& tls);

  // Simple bind, LDAP version 3. Any result but success is an error naming
  // the result code and the server's diagnostic message.
  base::Status Bind(std::string_view name, std::string_view password);

  // Runs a search and returns its entries in the order received, with their
  // attributes and values in received order. Referrals, controls and
  // intermediate responses are skipped. A result other than success fails
  // the search; entries received before it are dropped. The whole answer,
  // up to the final result, has the answer limit.
  base::Result<std::vector<Entry>> Search(const SearchRequest& request);

  // Sends an unbind request (when the connection is still usable and the
  // socket can take it at once) and closes the socket. Idempotent.
  void Close();

  bool tls_active() const { return ssl_ != nullptr; }

  // The socket and the end of the wait under way, shared with the TLS
  // layer's reads and writes. Internal: public only for conn.cc's helpers.
  struct Io {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;  // the last wait reached the deadline
  };

 private:
  Conn(base::UniqueFd fd, const Limits& limits);

  // Starts the wait of one operation (`what` names it in a time-out
  // error): its answer must be complete within limits_.answer.
  void Begin(const char* what);
  // Why the operation under way failed when the deadline passed.
  base::Status TimedOut();
  base::Status Handshake(const TlsConfig& tls);
  base::Status Send(std::string_view bytes);
  // The next whole LDAPMessage, decoded. Notices of disconnection end the
  // connection with their result as the error. `message_size`, when given,
  // receives the encoded size of the message.
  base::Result<Response> Receive(int32_t expected_id, size_t* message_size = nullptr);
  base::Status ReadMore();
  base::Status Broken(base::Status error);
  int32_t NextId();

  base::UniqueFd fd_;  // non-blocking; every wait goes through io_'s deadline
  const Limits limits_;
  Io io_;
  const char* operation_ = "";  // what Begin named
  ssl_st* ssl_ = nullptr;       // owned; set once TLS is up
  std::string pending_;         // received bytes not yet decoded
  int32_t last_id_ = 0;
  base::Status broken_;  // why the connection can no longer be used
  bool closed_ = false;
};

}  // namespace ldap

#endif  // PLATFORM_LDAP_CONN_H_
