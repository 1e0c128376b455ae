#include "platform/https/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/base/mutex.h"
#include "platform/base/str_util.h"

namespace https {
namespace {

// curl_global_init is not thread-safe in every libcurl; run it once.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's default drops a connection that sat idle for 118 seconds; ours
// are kept as long as the server keeps them.
constexpr long kNeverIdleOut = 100L * 365 * 24 * 3600;  // seconds

// A tenth redirect answer in a row fails the request.
constexpr int kMaxRedirects = 10;

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UniqueCurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct ParsedUrl {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
};

// Errors carry the reason alone; callers say which URL.
base::Result<ParsedUrl> ParseUrl(std::string_view url) {
  auto fail = [](std::string_view why) { return base::Status::Error(std::string(why)); };
  if (url.find('\0') != std::string_view::npos) return fail("invalid control character in URL");
  UniqueCurlUrl u(curl_url());
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  ParsedUrl parsed;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parsed.scheme = part;
    curl_free(part);
  }
  // Plain http would reach a peer nobody verified: refused, also as the
  // target of a redirect.
  if (parsed.scheme != "https") {
    return fail(base::StrCat("unsupported protocol scheme \"", parsed.scheme, "\""));
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || part == nullptr) {
    return fail("no host in request URL");
  }
  parsed.host = part;
  curl_free(part);
  if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    size_t zone = parsed.host.find('%');
    if (zone != std::string::npos) parsed.host.resize(zone);
  }
  if (parsed.host.empty()) return fail("no host in request URL");
  return parsed;
}

// Where a redirect answer from `base` leads: its Location resolved against
// `base`, or "" when it makes no URL. Any scheme is kept, for ParseUrl to
// refuse with its reason.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  UniqueCurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return "";
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return "";
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Status CheckUrl(std::string_view url) {
  base::Result<ParsedUrl> parsed = ParseUrl(url);
  if (parsed.ok()) return base::Status::Ok();
  return base::Status::Error(base::StrCat("parse \"", url, "\": ", parsed.status().message()));
}

class Client::Impl {
 public:
  Impl(x509::TrustStore trust_store, x509::KeyPair identity, std::chrono::milliseconds timeout,
       size_t max_body)
      : trust_store_(std::move(trust_store)),
        identity_(std::move(identity)),
        timeout_(timeout),
        max_body_(max_body) {
    GlobalInitOnce();
  }

  ~Impl() {
    for (Handle* h : idle_) delete h;
  }

  base::Result<Response> Post(std::string_view url, std::string_view content_type,
                              std::string_view body);
  base::Status Handshake(std::string_view url, std::chrono::milliseconds limit,
                         std::chrono::milliseconds verdict_wait) const;

 private:
  // One easy handle with its own connection cache, used by one request at a
  // time. Idle handles wait in `idle_` so that later requests find their
  // connections open.
  struct Handle {
    Handle() : easy(curl_easy_init()) {}
    ~Handle() {
      if (easy != nullptr) curl_easy_cleanup(easy);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    CURL* easy;
    const Impl* client = nullptr;
    std::string url;   // the URL being fetched
    std::string host;  // its host, for verification
    // The answer being received.
    std::vector<std::pair<std::string, std::string>> headers;
    bool headers_complete = false;  // a final (non-1xx) header block ended
    // Where the final answer redirects to ("" when it is no redirect): the
    // client follows it and does not read that answer's body.
    std::string redirect_url;
    bool too_large = false;  // the decoded body would pass max_body_
    std::string body;
    // The request body being sent.
    std::string_view upload;
    size_t upload_pos = 0;
    char error[CURL_ERROR_SIZE];
  };

  Handle* Acquire();
  void Release(Handle* h);
  bool Configure(Handle* h) const;

  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static size_t OnUpload(char* buffer, size_t size, size_t n, void* user);
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* user);
  static int VerifyPeer(X509_STORE_CTX* handshake_ctx, void* user);

  const x509::TrustStore trust_store_;
  const x509::KeyPair identity_;
  const std::chrono::milliseconds timeout_;
  const size_t max_body_;

  base::Mutex mu_;
  std::vector<Handle*> idle_ GUARDED_BY(mu_);  // owned
};

Client::Impl::Handle* Client::Impl::Acquire() {
  {
    base::MutexLock l(&mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (h->easy == nullptr || !Configure(h.get())) return nullptr;
  return h.release();
}

void Client::Impl::Release(Handle* h) {
  base::MutexLock l(&mu_);
  idle_.push_back(h);
}

bool Client::Impl::Configure(Handle* h) const {
  h->client = this;
  CURL* e = h->easy;
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  // Redirects are followed below, one transfer each, so that the rules for
  // which answers redirect and how are ours.
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L));
  // Direct connections only, whatever http_proxy and friends say.
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  // Trust: nothing from the system; our store is installed per connection.
  set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, h));
  set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kNeverIdleOut));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, h));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, h));
  // The body goes out through a callback that can't rewind: libcurl then
  // can't silently send a POST a second time when a kept-alive connection
  // turns out closed after the request went out; that attempt fails
  // instead, as a failed sending that the caller sees and counts.
  set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::OnUpload));
  set(curl_easy_setopt(e, CURLOPT_READDATA, h));
  return ok;
}

size_t Client::Impl::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {  // a new answer (after 1xx) starts over
    h->headers.clear();
    h->headers_complete = false;
    h->redirect_url.clear();
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) h->headers_complete = true;
    // libcurl tells where a redirect leads only once the whole answer is
    // in; its body is never read here, so the Location is taken now.
    if (IsRedirectStatus(status)) {
      for (const auto& [name, value] : h->headers) {
        if (strcasecmp(name.c_str(), "Location") == 0 && !value.empty()) {
          h->redirect_url = ResolveLocation(h->url, value);
          break;
        }
      }
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      h->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return size * n;
}

size_t Client::Impl::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  // Returning less than offered stops the transfer. A redirect's body is
  // dropped anyway, and one that never ends would otherwise be read until
  // the time limit.
  if (!h->redirect_url.empty()) return 0;
  if (size * n > h->client->max_body_ - h->body.size()) {
    h->too_large = true;
    return 0;
  }
  h->body.append(data, size * n);
  return size * n;
}

size_t Client::Impl::OnUpload(char* buffer, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  size_t count = std::min(size * n, h->upload.size() - h->upload_pos);
  memcpy(buffer, h->upload.data() + h->upload_pos, count);
  h->upload_pos += count;
  return count;
}

int Client::Impl::VerifyPeer(X509_STORE_CTX* handshake_ctx, void* user) {
  auto* h = static_cast<Handle*>(user);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx == nullptr) return 0;
  int ok = 0;
  if (X509_STORE_CTX_init(ctx, h->client->trust_store_.get(),
                          X509_STORE_CTX_get0_cert(handshake_ctx),
                          X509_STORE_CTX_get0_untrusted(handshake_ctx)) == 1 &&
      X509_STORE_CTX_set_default(ctx, "ssl_server") == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Every certificate of the store is a trust anchor, root or not.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // The request host must be among the certificate's subject alternative
    // names: DNS names for a name, IP addresses for an address. The
    // subject's common name never counts.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = IsIpAddress(h->host) ? X509_VERIFY_PARAM_set1_ip_asc(param, h->host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, h->host.c_str(), 0);
    if (set == 1) ok = X509_verify_cert(ctx) == 1 ? 1 : 0;
    X509_STORE_CTX_set_error(
        handshake_ctx,
        ok ? X509_V_OK : (set == 1 ? X509_STORE_CTX_get_error(ctx) : X509_V_ERR_UNSPECIFIED));
  }
  X509_STORE_CTX_free(ctx);
  return ok;
}

CURLcode Client::Impl::OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* h = static_cast<Handle*>(user);
  const Impl* client = h->client;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);

  // The server's chain is checked against our trust store only, whatever
  // store libcurl set up on the context.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &Impl::VerifyPeer, h);

  if (!client->identity_.empty()) {
    const std::vector<x509::Certificate>& chain = client->identity_.chain();
    // Exactly the chain of the certificate file, nothing built from the store.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, client->identity_.key()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

base::Result<Response> Client::Impl::Post(std::string_view url_in, std::string_view content_type,
                                          std::string_view body) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string url(url_in);
  auto failure = [&url](std::string_view why) {
    return base::Status::Error(base::StrCat("Post \"", url, "\": ", why));
  };

  Handle* h = Acquire();
  if (h == nullptr) return failure("cannot set up the HTTP client");
  struct Releaser {
    Impl* impl;
    Handle* h;
    ~Releaser() { impl->Release(h); }
  } releaser{this, h};
  CURL* e = h->easy;

  struct curl_slist* headers = nullptr;
  struct SlistFree {
    curl_slist** list;
    ~SlistFree() { curl_slist_free_all(*list); }
  } free_headers{&headers};
  const std::string content_type_header =
      content_type.empty() ? "Content-Type;" : base::StrCat("Content-Type: ", content_type);
  headers = curl_slist_append(headers, content_type_header.c_str());
  headers = curl_slist_append(headers, "Accept:");  // none by default
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (headers == nullptr) return failure("out of memory");

  bool post = true;
  for (int redirects = 0;; ++redirects) {
    base::Result<ParsedUrl> parsed = ParseUrl(url);
    if (!parsed.ok()) return failure(parsed.status().message());
    h->url = url;
    h->host = parsed->host;
    h->headers.clear();
    h->headers_complete = false;
    h->redirect_url.clear();
    h->too_large = false;
    h->body.clear();
    h->error[0] = '\0';

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return failure("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (post) {
      h->upload = body;
      h->upload_pos = 0;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    std::string reason = h->error[0] != '\0' ? h->error : curl_easy_strerror(rc);
    if (rc == CURLE_SEND_FAIL_REWIND) {
      // A kept-alive connection closed after the request went out on it.
      reason = "EOF: the server closed the connection without answering";
    }
    if (rc != CURLE_OK && !h->headers_complete) {
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        reason = base::StrCat(
            "context deadline exceeded (Client.Timeout exceeded while awaiting "
            "headers): ",
            reason);
      }
      return failure(reason);
    }

    if (!h->redirect_url.empty()) {
      // A failure while reading a redirect's body doesn't matter: the body
      // is dropped anyway (and its reading was stopped on purpose).
      url = h->redirect_url;
      if (redirects + 1 >= kMaxRedirects) return failure("stopped after 10 redirects");
      if (status == 301 || status == 302 || status == 303) post = false;
      continue;
    }

    Response response;
    response.status = status;
    response.headers = std::move(h->headers);
    response.body = std::move(h->body);
    if (h->too_large) {
      response.body_status = base::Status::Error(base::StrCat(
          "http: response body too large (over ", max_body_, " bytes after decoding)"));
    } else if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        reason = base::StrCat(
            "context deadline exceeded (Client.Timeout or context "
            "cancellation while reading body): ",
            reason);
      }
      response.body_status = base::Status::Error(reason);
    }
    return response;
  }
}

base::Status Client::Impl::Handshake(std::string_view url_in, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds verdict_wait) const {
  const std::string url(url_in);
  auto failure = [&url](std::string_view why) {
    return base::Status::Error(base::StrCat("Handshake \"", url, "\": ", why));
  };
  base::Result<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed.ok()) return failure(parsed.status().message());

  // A handle of its own, dropped afterwards: a connect-only handle serves
  // no request, and its connection must not wait in the pool.
  Handle h;
  if (h.easy == nullptr || !Configure(&h)) return failure("cannot set up the HTTP client");
  h.host = parsed->host;
  h.error[0] = '\0';
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return failure(h.error[0] != '\0' ? h.error : curl_easy_strerror(rc));

  curl_socket_t socket = CURL_SOCKET_BAD;
  curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &socket);
  if (socket == CURL_SOCKET_BAD) return failure("no connection after the handshake");
  const auto deadline = std::chrono::steady_clock::now() + verdict_wait;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Status::Ok();  // silence: nothing refused
    pollfd p{socket, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n == 0) return base::Status::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(base::StrCat("poll: ", base::ErrnoText(errno)));
    }
    char buf[256];
    size_t got = 0;
    h.error[0] = '\0';
    rc = curl_easy_recv(e, buf, sizeof buf, &got);
    // Session tickets are handshake traffic without data: the server sends
    // them only once it has taken the client's certificate.
    if (rc == CURLE_AGAIN) return base::Status::Ok();
    if (rc == CURLE_OK && got == 0) {
      return failure("the server closed the connection right after the handshake");
    }
    if (rc == CURLE_OK) return base::Status::Ok();  // it spoke first, but it took us
    if (h.error[0] != '\0') return failure(h.error);
    // A server that closes at once after its alert may reset the
    // connection before the alert is read.
    return failure(
        base::StrCat("the connection broke right after the handshake: ", curl_easy_strerror(rc)));
  }
}

Client::Client(x509::TrustStore trust_store, x509::KeyPair identity,
               std::chrono::milliseconds timeout, size_t max_body)
    : impl_(
          std::make_unique<Impl>(std::move(trust_store), std::move(identity), timeout, max_body)) {}

Client::~Client() = default;

base::Result<Response> Client::Post(std::string_view url, std::string_view content_type,
                                    std::string_view body) const {
  return impl_->Post(url, content_type, body);
}

base::Status Client::Handshake(std::string_view url, std::chrono::milliseconds limit,
                               std::chrono::milliseconds verdict_wait) const {
  return impl_->Handshake(url, limit, verdict_wait);
}

}  // namespace https
