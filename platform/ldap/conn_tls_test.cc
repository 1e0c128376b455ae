// TLS from the client's side against an in-process OpenSSL server on
// loopback: the name sent in the handshake and the checks of the server's
// certificate, with certificates made at build time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/ldap/ber.h"
#include "platform/ldap/conn.h"
#include "platform/x509/test_certs.h"
#include "platform/x509/trust_store.h"

namespace ldap {
namespace {

using x509::testing::ReadTestCert;
using x509::testing::TestCertPath;

constexpr Limits kLimit{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};

base::UniqueFd Listen(int backlog, int* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

// Serves one TLS connection with the certificate `name`.pem: records the
// server name the client sent, answers one bind with success, and waits
// for the client to close.
class TlsPeer {
 public:
  explicit TlsPeer(const std::string& name) {
    listener_ = Listen(1, &port_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, TestCertPath(name + ".pem").c_str()), 1);
    EXPECT_EQ(
        SSL_CTX_use_PrivateKey_file(ctx_, TestCertPath(name + ".key").c_str(), SSL_FILETYPE_PEM),
        1);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsPeer() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the peer to finish; the server name the client sent.
  std::string Sni() {
    if (thread_.joinable()) thread_.join();
    return sni_;
  }

 private:
  void Run() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn.get());
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      sni_ = name ? name : "";
      char buf[4096];
      int n = SSL_read(ssl, buf, sizeof buf);  // the bind request
      if (n > 0) {
        std::string id = std::string(buf, static_cast<size_t>(n)).substr(2, 3);  // 02 01 NN
        std::string reply = ber::Tlv(
            ber::kSequence, id + ber::Tlv(0x61, ber::Integer(ber::kEnumerated, 0) +
                                                    ber::OctetString("") + ber::OctetString("")));
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
    } else {
      sni_ = "<handshake failed>";
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  base::UniqueFd listener_;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::string sni_;
};

TEST(ConnTlsTest, ExpectedNameIsSentAndChecked) {
  x509::TrustStore roots;
  ASSERT_EQ(roots.AppendCertsFromPem(ReadTestCert("ca.pem")), 1);
  struct Case {
    const char* cert;
    const char* expected_name;
    const char* error;  // "" for success
    const char* sni;
  } cases[] = {
      {"server_name", "localhost", "", "localhost"},
      // An address is checked against the IP entries and never sent as a name.
      {"server_ip", "127.0.0.1", "", ""},
      {"server_other", "localhost", "certificate verify failed: hostname mismatch",
       "<handshake failed>"},
      // The subject common name alone does not make a certificate valid for a name.
      {"server_cn_only", "localhost", "certificate verify failed: hostname mismatch",
       "<handshake failed>"},
      {"server_untrusted", "localhost",
       "certificate verify failed: unable to get local issuer certificate", "<handshake failed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsPeer peer(c.cert);
    auto conn = Conn::DialTls(peer.address(), TlsConfig{roots.get(), c.expected_name}, kLimit);
    if (*c.error == '\0') {
      ASSERT_TRUE(conn.ok()) << conn.status().ToString();
      EXPECT_TRUE((*conn)->tls_active());
      EXPECT_TRUE((*conn)->Bind("cn=admin", "pw").ok());
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.status().message(),
                std::string("tls: handshake with ") + c.expected_name + " failed: " + c.error);
    }
    EXPECT_EQ(peer.Sni(), c.sni);
  }
}

TEST(ConnTlsTest, HandshakeWithASilentServerEndsAtTheAnswerLimit) {
  x509::TrustStore roots;
  ASSERT_EQ(roots.AppendCertsFromPem(ReadTestCert("ca.pem")), 1);
  // Accepts and never speaks: the kernel completes the connection, nobody
  // answers the client's hello.
  int port;
  base::UniqueFd listener = Listen(1, &port);
  auto conn =
      Conn::DialTls("127.0.0.1:" + std::to_string(port), TlsConfig{roots.get(), "localhost"},
                    Limits{kLimit.connect, std::chrono::milliseconds(200)});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(),
            "tls: handshake with localhost failed: no answer within 200ms");
}

TEST(ConnTlsTest, OpeningTheConnectionIsLimited) {
  // A listener whose accept queue is full drops further connection
  // requests, so the next connect waits until the limit.
  int port;
  base::UniqueFd listener = Listen(0, &port);
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<Conn>> queued;
  for (int i = 0; i < 8; ++i) {
    auto conn = Conn::Dial(address, Limits{std::chrono::milliseconds(200), kLimit.answer});
    if (!conn.ok()) {
      EXPECT_EQ(conn.status().message(), "dial tcp " + address + ": i/o timeout");
      return;
    }
    queued.push_back(std::move(conn).value());
  }
  FAIL() << "the accept queue never filled";
}

}  // namespace
}  // namespace ldap
