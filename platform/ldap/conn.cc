/*
 * Runs LDAP operations one at a time over a TCP socket, with or without TLS. An operation calls
 * Begin to set its deadline, takes a message id, sends its request and waits in Receive for the
 * answer with that id. Plain and TLS traffic both end in SendSome and ReceiveSome, which share the
 * deadline and the timeout flag in io_; TLS gets there through a custom BIO. Received bytes gather
 * in pending_ until a whole message is present. Transport and protocol failures are stored in
 * broken_, after which Send and Receive refuse to go on, while an error result from the server
 * leaves the connection usable.
 */
#include "platform/ldap/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

#include "platform/base/duration_text.h"
#include "platform/base/str_util.h"
#include "platform/ldap/ber.h"
#include "platform/net/dial.h"

namespace ldap {

using base::Result;
using base::Status;
using base::UniqueFd;

namespace {

// Also the most that pending_ can hold beyond the message being completed.
constexpr size_t kReadChunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Opens the TCP connection; it stays non-blocking, as every later wait
// polls with the deadline of the operation under way.
Result<UniqueFd> DialTcp(const std::string& address, std::chrono::milliseconds limit) {
  Result<net::HostPort> target = net::SplitHostPort(address);
  if (!target.ok()) return Status::Error(base::StrCat("dial tcp: ", target.status().message()));
  Result<UniqueFd> fd = net::Dial(*target, Clock::now() + limit);
  if (!fd.ok()) return fd.status();
  // Sends small requests without waiting for earlier data to be acknowledged. The result is
  // ignored, as failure costs only latency.
  int on = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Waits until the socket is ready for `events` or io.deadline passes;
// false (and io.timed_out) then.
bool WaitReady(Conn::Io& io, short events) {
  for (;;) {
    // Rounded up, so that a remainder of 0.3 ms waits 1 ms rather than counting as expired. The
    // time left is worked out anew on each pass, so interrupted polls do not extend the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(io.deadline - Clock::now());
    if (left.count() <= 0) {
      io.timed_out = true;
      return false;
    }
    pollfd p{io.fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n > 0) return true;  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) return true;
  }
}

// One send or receive of at most `len` bytes, waiting for the socket as
// long as io.deadline allows. Returns what send/recv return; -1 with
// ETIMEDOUT when the deadline passed.
ssize_t SendSome(Conn::Io& io, const char* data, size_t len) {
  for (;;) {
    // Tries the call first and waits only when the socket would block. The count may be short of
    // `len`; Conn::Send loops over the rest.
    ssize_t n = ::send(io.fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(io, POLLOUT)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// The reading counterpart of SendSome. A return of 0 means that the peer closed its side, so
// callers must tell it apart from -1.
ssize_t ReceiveSome(Conn::Io& io, char* data, size_t len) {
  for (;;) {
    ssize_t n = ::recv(io.fd, data, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(io, POLLIN)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// A socket BIO over Conn::Io: writes with MSG_NOSIGNAL, so a peer that
// went away gives an error instead of SIGPIPE for the whole process, and
// waits no longer than the operation's deadline.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* io = static_cast<Conn::Io*>(BIO_get_data(bio));
  // A -1 goes back without a retry flag, so OpenSSL treats it as final. That fits, because
  // SendSome has already done the waiting.
  return static_cast<int>(SendSome(*io, data, static_cast<size_t>(len)));
}

int BioRead(BIO* bio, char* data, int len) {
  auto* io = static_cast<Conn::Io*>(BIO_get_data(bio));
  return static_cast<int>(ReceiveSome(*io, data, static_cast<size_t>(len)));
}

// OpenSSL flushes its write BIO during the handshake and takes failure as an error. Nothing is
// buffered here, so flush just reports success.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and shared by all connections. If creation fails the null stays, and
  // Handshake checks for it.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ldap socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The OpenSSL error queue as text, emptied.
std::string TakeSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Why an SSL_* call returned `ret`.
std::string SslFailure(SSL* ssl, int ret, int saved_errno) {
  // Must come before TakeSslErrors, because SSL_get_error looks at the error queue that the other
  // one empties.
  int code = SSL_get_error(ssl, ret);
  std::string queue = TakeSslErrors();
  if (code == SSL_ERROR_ZERO_RETURN) return "connection closed by peer";
  // Callers set errno to 0 before the SSL call, so 0 here means that the stream ended without a
  // system error.
  if (code == SSL_ERROR_SYSCALL && queue.empty()) {
    return saved_errno != 0 ? base::ErrnoText(saved_errno)
                            : std::string("connection closed by peer");
  }
  return queue.empty() ? base::StrCat("ssl error ", code) : queue;
}

// Accepts bare addresses such as ::1, not the bracketed form. Handshake uses it to choose between
// matching an IP address and matching a host name.
bool IsIpAddress(const std::string& name) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& address, const Limits& limits) {
  Result<UniqueFd> fd = DialTcp(address, limits.connect);
  if (!fd.ok()) return fd.status();
  return std::unique_ptr<Conn>(new Conn(std::move(*fd), limits));
}

// The handshake starts its own deadline from limits.answer, so the whole call can take up to
// limits.connect plus limits.answer.
Result<std::unique_ptr<Conn>> Conn::DialTls(const std::string& address, const TlsConfig& tls,
                                            const Limits& limits) {
  Result<std::unique_ptr<Conn>> conn = Dial(address, limits);
  if (!conn.ok()) return conn;
  Status s = (*conn)->Handshake(tls);
  if (!s.ok()) return s;  // the destructor closes the socket
  return conn;
}

Conn::Conn(UniqueFd fd, const Limits& limits) : fd_(std::move(fd)), limits_(limits) {
  // io_ only borrows the descriptor; fd_ stays the owner.
  io_.fd = fd_.get();
}

Conn::~Conn() { Close(); }

// One deadline covers the whole operation, however many sends and receives it takes: a search that
// returns many entries does not get fresh time for each. The flag is cleared so that an earlier
// timeout is not reported again.
void Conn::Begin(const char* what) {
  operation_ = what;
  io_.deadline = Clock::now() + limits_.answer;
  io_.timed_out = false;
}

Status Conn::TimedOut() {
  return Status::Error(
      base::StrCat(operation_, ": no answer within ", base::CompactDurationText(limits_.answer)));
}

// Can be called repeatedly, and the destructor calls it too. On a broken connection the farewell
// messages are skipped and only the resources are released.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  if (broken_.ok()) {
    // Best effort, without waiting: the server learns that we are done.
    Begin("ldap: unbind");
    // Replaces the deadline set by Begin: a send that would block finds no time left and gives up
    // at once.
    io_.deadline = Clock::now();
    (void)Send(EncodeUnbindRequest(NextId()));
    // broken_ is tested again because the unbind may just have failed, and SSL_shutdown must not
    // follow a fatal error on the same session.
    if (ssl_ != nullptr && broken_.ok()) SSL_shutdown(ssl_);  // close_notify, no wait
  }
  // The session goes before the descriptor, since its BIO works through io_.fd.
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  fd_.Reset();
  // Makes later operations fail with a clear message; an earlier error is kept, as it tells more.
  if (broken_.ok()) broken_ = Status::Error("ldap: connection closed");
}

// Ids run from 1 to the int32 maximum and then start at 1 again. 0 is left out because Receive
// takes it as a notification that answers no request.
int32_t Conn::NextId() {
  if (last_id_ == std::numeric_limits<int32_t>::max()) last_id_ = 0;
  return ++last_id_;
}

// Stores the first error for later calls, but returns the one just given.
Status Conn::Broken(Status error) {
  if (broken_.ok()) broken_ = error;
  return error;
}

// Each failure here marks the connection broken, so nothing is sent in plain text afterwards. ssl_
// is set only after SSL_connect succeeds, which keeps Send, ReadMore and Close away from a
// half-made session.
Status Conn::Handshake(const TlsConfig& tls) {
  if (tls.roots == nullptr) return Broken(Status::Error("tls: no trusted roots given"));
  if (tls.server_name.empty()) {
    return Broken(Status::Error("tls: no server name to verify the server certificate against"));
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return Broken(Status::Error(base::StrCat("tls: ", TakeSslErrors())));
  // Takes its own reference; the caller keeps the one in tls.roots. The context can likewise go at
  // the end of this function, since the SSL object holds a reference to it.
  SSL_CTX_set1_cert_store(ctx.get(), tls.roots);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Keeps SSL_read going past records that carry no application data. ReadMore treats a result of
  // 0 or less as fatal, so it relies on this.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);

  SSL* ssl = SSL_new(ctx.get());
  const BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    if (ssl) SSL_free(ssl);
    if (bio) BIO_free(bio);
    return Broken(Status::Error(base::StrCat("tls: ", TakeSslErrors())));
  }
  // The BIO keeps a pointer into this Conn, which therefore must not move while the session lives.
  BIO_set_data(bio, &io_);
  // From here on the session owns the BIO, and SSL_free releases both.
  SSL_set_bio(ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Every certificate of the trust store is an anchor, root or not, as
  // for the telemetry server: a store holding only the issuing
  // intermediate is enough.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Wildcards within a label, such as f*.example.com, do not match, and the subject's common name
  // is not used in place of a subjectAltName.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  int ok;
  if (IsIpAddress(tls.server_name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, tls.server_name.c_str());  // no SNI for addresses
  } else {
    ok = X509_VERIFY_PARAM_set1_host(param, tls.server_name.c_str(), tls.server_name.size()) &&
         SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
  }
  if (!ok) {
    SSL_free(ssl);
    return Broken(Status::Error(
        base::StrCat("tls: cannot use server name ", tls.server_name, ": ", TakeSslErrors())));
  }

  Begin("tls: handshake");
  ERR_clear_error();
  errno = 0;
  int ret = SSL_connect(ssl);
  int saved_errno = errno;
  if (ret != 1) {
    long verify = SSL_get_verify_result(ssl);
    // The most specific cause comes first: a timeout or a rejected certificate would otherwise
    // show up as a general SSL error.
    std::string why =
        io_.timed_out ? base::StrCat("no answer within ", base::CompactDurationText(limits_.answer))
        : verify != X509_V_OK
            ? base::StrCat("certificate verify failed: ", X509_verify_cert_error_string(verify))
            : SslFailure(ssl, ret, saved_errno);
    // In the first two cases SslFailure did not run, so the queue may still hold entries.
    ERR_clear_error();
    SSL_free(ssl);
    return Broken(
        Status::Error(base::StrCat("tls: handshake with ", tls.server_name, " failed: ", why)));
  }
  ssl_ = ssl;
  return Status::Ok();
}

Status Conn::Send(std::string_view bytes) {
  if (!broken_.ok()) return broken_;
  if (ssl_ != nullptr) {
    while (!bytes.empty()) {
      ERR_clear_error();
      errno = 0;
      // SSL_write takes an int length; larger requests go out in pieces of at most 1 GiB.
      int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
      int n = SSL_write(ssl_, bytes.data(), chunk);
      if (n <= 0) {
        if (io_.timed_out) return Broken(TimedOut());
        // errno is read as an argument, before the calls inside SslFailure can change it.
        return Broken(Status::Error(base::StrCat("ldap: write: ", SslFailure(ssl_, n, errno))));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }
  while (!bytes.empty()) {
    ssize_t n = SendSome(io_, bytes.data(), bytes.size());
    if (n < 0 && io_.timed_out) return Broken(TimedOut());
    if (n < 0) return Broken(Status::Error(base::StrCat("ldap: write: ", base::ErrnoText(errno))));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

// Appends one chunk to pending_, not necessarily a whole message. It is called only while a
// message is incomplete, so the end of the stream is an error here.
Status Conn::ReadMore() {
  char buf[kReadChunk];
  if (ssl_ != nullptr) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      if (io_.timed_out) return Broken(TimedOut());
      return Broken(Status::Error(base::StrCat("ldap: read: ", SslFailure(ssl_, n, errno))));
    }
    pending_.append(buf, static_cast<size_t>(n));
    return Status::Ok();
  }
  ssize_t n = ReceiveSome(io_, buf, sizeof buf);
  if (n < 0 && io_.timed_out) return Broken(TimedOut());
  if (n < 0) return Broken(Status::Error(base::StrCat("ldap: read: ", base::ErrnoText(errno))));
  if (n == 0) return Broken(Status::Error("ldap: read: connection closed by peer"));
  pending_.append(buf, static_cast<size_t>(n));
  return Status::Ok();
}

// Returns one message and leaves any bytes after it in pending_ for the next call, as several
// search entries can arrive in one read. It sets no deadline itself: the caller must have called
// Begin.
Result<Response> Conn::Receive(int32_t expected_id, size_t* message_size) {
  if (!broken_.ok()) return broken_;
  for (;;) {
    // Bytes arrive into pending_ in chunks, so what is held never exceeds
    // one message plus one chunk, whatever length a header announces.
    Result<std::optional<size_t>> size = ber::ElementSize(pending_, ber::kMaxMessageSize);
    if (!size.ok()) return Broken(size.status());
    if (size->has_value() && pending_.size() >= **size) {
      // Decoding comes before the erase because the view points into pending_.
      Result<Response> response = DecodeResponse(std::string_view(pending_).substr(0, **size));
      pending_.erase(0, **size);
      if (message_size != nullptr) *message_size = **size;
      if (!response.ok()) return Broken(response.status());
      if (response->message_id == 0) {
        // Unsolicited notification: the server is ending the connection.
        Status why = ResultError(response->result);
        return Broken(
            Status::Error(base::StrCat("ldap: server closed the connection: ", why.message())));
      }
      // Only one request is outstanding at a time, so another id means that the two sides are out
      // of step and the connection is given up.
      if (response->message_id != expected_id) {
        return Broken(Status::Error(base::StrCat("ldap: answer for message ", response->message_id,
                                                 " while waiting for ", expected_id)));
      }
      return response;
    }
    Status s = ReadMore();
    if (!s.ok()) return s;
  }
}

Status Conn::StartTls(const TlsConfig& tls) {
  if (ssl_ != nullptr) return Status::Error("ldap: TLS already active");
  Begin("ldap: StartTLS");
  int32_t id = NextId();
  Status s = Send(EncodeExtendedRequest(id, kStartTlsOid));
  if (!s.ok()) return s;
  Result<Response> response = Receive(id);
  if (!response.ok()) return response.status();
  if (response->op != ResponseOp::kExtendedResponse) {
    return Broken(Status::Error("ldap: StartTLS answered with another operation"));
  }
  if (response->result.code != 0) {
    // A refusal does not break the connection: it stays open in plain text, and the caller decides
    // what to do next.
    Status error = ResultError(response->result);
    return Status::Error(base::StrCat("ldap: StartTLS refused: ", error.message()));
  }
  // Bytes that came after the answer but before the handshake would be
  // unprotected data claiming to come from inside TLS.
  if (!pending_.empty()) return Broken(Status::Error("ldap: data after the StartTLS answer"));
  return Handshake(tls);
}

Status Conn::Bind(std::string_view name, std::string_view password) {
  Begin("ldap: bind");
  int32_t id = NextId();
  std::string request = EncodeBindRequest(id, name, password);
  Status s = Send(request);
  // The request holds the password. It is wiped before the status is looked at, so a failed send
  // clears it too; OPENSSL_cleanse is not optimised away as a plain memset could be.
  OPENSSL_cleanse(request.data(), request.size());
  if (!s.ok()) return s;
  Result<Response> response = Receive(id);
  if (!response.ok()) return response.status();
  if (response->op != ResponseOp::kBindResponse) {
    return Broken(Status::Error("ldap: bind answered with another operation"));
  }
  // Rejected credentials are an answer, not a connection failure, so another Bind can follow on
  // the same connection.
  if (response->result.code != 0) return ResultError(response->result);
  return Status::Ok();
}

Result<std::vector<Entry>> Conn::Search(const SearchRequest& request) {
  Begin("ldap: search");
  int32_t id = NextId();
  Result<std::string> bytes = EncodeSearchRequest(id, request);
  // Nothing has been sent yet, so the connection remains usable.
  if (!bytes.ok()) return bytes.status();
  Status s = Send(*bytes);
  if (!s.ok()) return s;
  std::vector<Entry> entries;
  size_t received = 0;
  for (;;) {
    size_t size = 0;
    Result<Response> response = Receive(id, &size);
    if (!response.ok()) return response.status();
    // Counts every message, skipped references included. The limit in Receive bounds one message
    // only, so without this total an endless run of small entries could grow the vector until the
    // deadline.
    received += size;
    if (received > kMaxSearchSize) {
      return Broken(
          Status::Error(base::StrCat("ldap: search answer exceeds ", kMaxSearchSize, " bytes")));
    }
    switch (response->op) {
      case ResponseOp::kSearchResultEntry: entries.push_back(std::move(response->entry)); break;
      // References are neither followed nor reported to the caller.
      case ResponseOp::kSearchResultReference:
      case ResponseOp::kIntermediateResponse: break;
      case ResponseOp::kSearchResultDone:
        // With an error code the entries collected so far are dropped. The connection stays
        // usable, since the final message has been read.
        if (response->result.code != 0) return ResultError(response->result);
        return entries;
      default: return Broken(Status::Error("ldap: search answered with another operation"));
    }
  }
}

}  // namespace ldap
