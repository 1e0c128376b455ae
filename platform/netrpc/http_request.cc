/*
 * Turns raw bytes into a parsed HTTP/1.x request head and builds the text of an answer.
 * FindHeadEnd measures the head at the front of a buffer; ParseRequestHead then wants exactly that
 * many bytes, since it refuses anything after the blank line. Parsing moves string_views over the
 * caller's buffer and copies what it keeps into HttpRequest, so the result outlives the buffer. No
 * state is kept between calls.
 */
#include "platform/netrpc/http_request.h"

#include <time.h>

#include <cctype>

#include "platform/base/str_util.h"

namespace netrpc {

namespace {

// Taking an unsigned char matters: a negative char passed to isalnum would be undefined behavior.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its CR LF or LF).
std::string_view NextLine(std::string_view* rest) {
  // Without a line feed the whole remainder is the line. The npos case below needs its own branch
  // because npos + 1 wraps to 0 and the view would not advance.
  size_t lf = rest->find('\n');
  std::string_view line = rest->substr(0, lf);
  rest->remove_prefix(lf == std::string_view::npos ? rest->size() : lf + 1);
  // Only one CR is dropped. A second one stays in the line and makes a header value fail its
  // control character check.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Status Malformed(std::string_view what) {
  return base::Status::Error(base::StrCat("malformed HTTP request: ", what));
}

// The path of a request target: origin form "/p?q" or absolute form
// "http://host/p?q". Other forms (authority, "*") give "".
std::string PathOf(std::string_view target) {
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.front() != '/') {
    target.remove_prefix(scheme + 3);
    size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return "";
  size_t query = target.find_first_of("?#");
  return std::string(target.substr(0, query));
}

}  // namespace

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The view points into this request's own strings, so it is good only while the request lives
    // and its headers are unchanged.
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

size_t FindHeadEnd(std::string_view buffer) {
  // A line feed followed by an optional CR and another line feed ends the
  // head; bare-LF peers and CR LF peers both produce one of these.
  for (size_t lf = buffer.find('\n'); lf != std::string_view::npos;
       lf = buffer.find('\n', lf + 1)) {
    size_t next = lf + 1;
    // In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, the CR at 16 is skipped, and the LF at 17
    // gives a length of 18.
    if (next < buffer.size() && buffer[next] == '\r') ++next;
    if (next < buffer.size() && buffer[next] == '\n') return next + 1;
  }
  return 0;
}

base::Result<HttpRequest> ParseRequestHead(std::string_view head) {
  HttpRequest req;
  std::string_view rest = head;
  std::string_view line = NextLine(&rest);

  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a doubled space or a space inside the target fails here.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Malformed("request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Malformed("method");
  if (target.empty()) return Malformed("request target");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Malformed("request target");
  }
  // The size is tested first, so version[7] exists. "HTTP/1.10" fails on its length.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return Malformed("version");
  }
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = PathOf(target);
  req.minor_version = version[7] - '0';

  for (;;) {
    line = NextLine(&rest);
    // NextLine also gives an empty line once the input is used up, so the loop ends in either
    // case.
    if (line.empty()) break;
    // Tested before the append: the 100th header is kept and the 101st fails.
    if (req.headers.size() == kMaxHeaderLines) return Malformed("too many headers");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("header line");
    std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Name : v" and an indented continuation line with a colon
    // both fail here.
    if (!IsToken(name)) return Malformed("header name");
    std::string_view value = TrimSpace(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Malformed("header value");
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  if (!rest.empty()) return Malformed("data after head");
  return req;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  // The names are spelled out here so that the date stays English whatever the process locale is.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return buf;
}

std::string BuildResponse(int minor_version, int status, std::string_view content_type,
                          std::string_view body,
                          std::optional<std::chrono::system_clock::time_point> date,
                          bool head_only) {
  // Minor version 0 is answered as HTTP/1.0 and every other one as HTTP/1.1.
  std::string out = base::StrCat("HTTP/1.", minor_version == 0 ? 0 : 1, " ", status, " ",
                                 StatusText(status), "\r\n");
  base::StrAppend(&out, "Content-Type: ", content_type, "\r\n",
                  "X-Content-Type-Options: nosniff\r\n");
  if (date) base::StrAppend(&out, "Date: ", HttpDate(*date), "\r\n");
  // The length is that of the full body even when head_only leaves the body out.
  base::StrAppend(&out, "Content-Length: ", body.size(), "\r\nConnection: close\r\n\r\n");
  if (!head_only) out.append(body);
  return out;
}

}  // namespace netrpc
