#ifndef PLATFORM_HTTPS_CLIENT_H_
#define PLATFORM_HTTPS_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/status.h"
#include "platform/x509/key_pair.h"
#include "platform/x509/trust_store.h"

namespace https {

// One answer of the server: the last one when redirects were followed.
struct Response {
  long status = 0;  // the HTTP status code
  // The answer's header fields in received order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, gzip-decoded when the server compressed it.
  std::string body;
  // Not OK when the answer arrived but reading (or decoding) its body failed,
  // e.g. the time limit ran out part-way, or the decoded body would exceed
  // the client's limit; `body` then holds what was read.
  base::Status body_status;
};

// An HTTPS client with mutual TLS for the telemetry server:
//  - trusts only the given trust store (never the system's CA certificates);
//  - offers the given identity (certificate chain and key) when the server
//    asks for a client certificate; an empty identity offers none;
//  - verifies the server's chain and that its certificate is valid for the
//    request host (DNS names against DNS SANs, an IP address against IP
//    SANs; the subject's common name is never used); SNI for names only;
//  - TLS versions and ciphers: the library's defaults;
//  - connects directly: proxy settings in the environment are ignored;
//  - HTTP/1.1 only, no ALPN;
//  - `timeout` for a whole request: connecting, handshake, sending,
//    following redirects and reading the body;
//  - at most `max_body` bytes of answer body after gzip decoding: reading
//    stops there and the body fails ("http: response body too large ..."),
//    so a small compressed answer cannot inflate into the whole memory;
//  - keeps connections open for reuse, without an idle limit;
//  - sends "Accept-Encoding: gzip" and decodes gzip answers;
//  - follows redirects (301, 302, 303: as GET without a body; 307, 308: the
//    same method and body) to https URLs only; a tenth redirect answer in a
//    row fails. A redirect's body is not read: the connection is dropped
//    instead when the answer has one.
//
// Safe for concurrent requests from several threads; each request runs on
// a connection of its own. The object must outlive the requests it serves.
class Client {
 public:
  Client(x509::TrustStore trust_store, x509::KeyPair identity, std::chrono::milliseconds timeout,
         size_t max_body);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `body` to `url` (https:// only) with "Content-Type" set to
  // `content_type`, plus Content-Length, Accept-Encoding and User-Agent.
  // Fails when no answer arrived (name resolution, connection, TLS handshake
  // and verification, time limit, redirect limit): `Post "<url>": <reason>`.
  // An answer with a body that could not be read fully is returned with
  // body_status set.
  base::Result<Response> Post(std::string_view url, std::string_view content_type,
                              std::string_view body) const;

  // Connects to the host and port of `url` (https:// only) and runs the TLS
  // handshake with the settings of Post (the server verified, the identity
  // offered), on a connection of its own that is closed afterwards. No
  // request is sent: the server sees no HTTP exchange. Under TLS 1.3 the
  // server judges the client certificate only after the client has
  // finished its part of the handshake, so its verdict is awaited: an alert
  // fails, the server's post-handshake messages (session tickets) or
  // `verdict_wait` of silence count as acceptance. Connecting and the
  // handshake end after `limit`. Error: `Handshake "<url>": <reason>`.
  base::Status Handshake(std::string_view url, std::chrono::milliseconds limit,
                         std::chrono::milliseconds verdict_wait) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a request can be formed for `url`: an absolute https:// URL with a
// host. Error: `parse "<url>": <reason>`.
base::Status CheckUrl(std::string_view url);

// The User-Agent every request carries.
inline constexpr std::string_view kUserAgent = "telemetry-agent/1.0";

}  // namespace https

#endif  // PLATFORM_HTTPS_CLIENT_H_
