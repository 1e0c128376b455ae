#ifndef PLATFORM_NETRPC_HTTP_REQUEST_H_
#define PLATFORM_NETRPC_HTTP_REQUEST_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/status.h"

namespace netrpc {

// Bounds on what the HTTP front reads before it answers. The only requests
// this server serves are a CONNECT, a diagnostic page and error answers, so
// the bounds are far below what a general web server allows.
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;  // request line + headers
inline constexpr size_t kMaxHeaderLines = 100;

// One parsed request head. Lines may end in CR LF or a bare LF.
struct HttpRequest {
  std::string method;     // "CONNECT", "GET", ... (case as sent)
  std::string target;     // as sent: "/_goRPC_", "/debug/rpc?x=1", "http://h/p"
  std::string path;       // target without scheme/authority and query
  int minor_version = 0;  // HTTP/1.<minor_version>
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // The first header named `name` (case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The length of the request head at the start of `buffer`, through the blank
// line that ends it ("\r\n\r\n", "\n\n" or a mix), or 0 if it has not all
// arrived yet.
size_t FindHeadEnd(std::string_view buffer);

// Parses a complete head as found by FindHeadEnd. Fails on a malformed
// request line, an HTTP major version other than 1, a header line without a
// colon or with a bad name, or more than kMaxHeaderLines headers.
base::Result<HttpRequest> ParseRequestHead(std::string_view head);

// A complete response in the form the standard HTTP server of the agent's
// peers writes: status line, Content-Type, X-Content-Type-Options: nosniff,
// Date (when `date` is given), Content-Length, Connection: close, blank line,
// body (left out for HEAD requests, `head_only`). The status line carries
// the request's HTTP/1.x version.
std::string BuildResponse(int minor_version, int status, std::string_view content_type,
                          std::string_view body,
                          std::optional<std::chrono::system_clock::time_point> date,
                          bool head_only);

// The reason phrase of the status codes this server uses ("Not Found").
std::string_view StatusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" for `t`.
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_HTTP_REQUEST_H_
