// The client against a scripted peer on loopback: message ids, result
// handling and what a broken or hostile peer does to a connection. TLS is
// exercised against a real directory server by the discovery tests.
#include "platform/ldap/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "platform/ldap/ber.h"
#include "platform/ldap/test_util.h"

namespace ldap {
namespace {

using ldap::testing::Bytes;

constexpr Limits kLimit{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};

std::string Msg(int id, const std::string& op) {
  return ber::Tlv(ber::kSequence, ber::Integer(ber::kInteger, id) + op);
}
std::string Result(uint8_t tag, int code, std::string_view diagnostic) {
  return ber::Tlv(tag, ber::Integer(ber::kEnumerated, code) + ber::OctetString("") +
                           ber::OctetString(diagnostic));
}
std::string EntryOp(std::string_view dn, std::string_view attr, std::string_view value) {
  return ber::Tlv(0x64, ber::OctetString(dn) +
                            ber::Tlv(ber::kSequence,
                                     ber::Tlv(ber::kSequence,
                                              ber::OctetString(attr) +
                                                  ber::Tlv(ber::kSet, ber::OctetString(value)))));
}

struct Reply {
  Reply(std::string b, bool c = false) : bytes(std::move(b)), close_after(c) {}  // NOLINT
  std::string bytes;
  bool close_after;  // close the socket once the bytes are out
};

// Accepts one connection; for every scripted reply it reads one request,
// records it, and writes the reply.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() { Finish(); }
  // Waits until the peer has run its script and seen the client close.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The message ids of the requests received, in order.
  std::vector<int64_t> ids() {
    std::lock_guard l(mu_);
    std::vector<int64_t> out;
    for (const std::string& r : requests_) {
      ber::Reader outer(r);
      ber::Reader inner(*outer.Expect(ber::kSequence));
      out.push_back(*inner.ExpectInteger(ber::kInteger));
    }
    return out;
  }

 private:
  void Run() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string buf;
    for (const Reply& reply : replies_) {
      // One whole request.
      for (;;) {
        auto size = ber::ElementSize(buf, ber::kMaxMessageSize);
        if (size.ok() && size->has_value() && buf.size() >= **size) {
          std::lock_guard l(mu_);
          requests_.push_back(buf.substr(0, **size));
          buf.erase(0, **size);
          break;
        }
        char chunk[4096];
        ssize_t n = ::read(conn.get(), chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      ASSERT_EQ(::write(conn.get(), reply.bytes.data(), reply.bytes.size()),
                static_cast<ssize_t>(reply.bytes.size()));
      if (reply.close_after) return;
    }
    // Drain until the client closes (the unbind arrives here).
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(conn.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard l(mu_);
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::lock_guard l(mu_);
    while (!buf.empty()) {
      auto size = ber::ElementSize(buf, ber::kMaxMessageSize);
      if (!size.ok() || !size->has_value() || buf.size() < **size) break;
      requests_.push_back(buf.substr(0, **size));
      buf.erase(0, **size);
    }
  }

  base::UniqueFd listener_;
  int port_ = 0;
  std::vector<Reply> replies_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

SearchRequest Search(std::string base) {
  SearchRequest r;
  r.base_dn = std::move(base);
  r.filter = "(objectClass=*)";
  r.attributes = {"a"};
  return r;
}

std::string ShowEntries(const base::Result<std::vector<Entry>>& r) {
  if (!r.ok()) return "error: " + r.status().message();
  std::string out;
  for (const Entry& e : r.value()) {
    out += "[" + e.dn;
    for (const Attribute& a : e.attributes) {
      for (const std::string& v : a.values) out += " " + a.name + "=" + v;
    }
    out += "]";
  }
  return out;
}

TEST(ConnTest, MessageIdsAscendAndResultsAreReported) {
  ScriptedPeer peer({
      Msg(1, Result(0x61, 49, "invalid credentials")),
      Msg(2, Result(0x61, 0, "")),
      // Referrals are skipped; entries keep their order.
      Msg(3, EntryOp("cn=b,o=a", "a", "2")) +
          Msg(3, ber::Tlv(0x73, ber::OctetString("ldap://elsewhere/"))) +
          Msg(3, EntryOp("cn=a,o=a", "a", "1")) + Msg(3, Result(0x65, 0, "")),
      Msg(4, EntryOp("cn=c,o=a", "a", "3")) + Msg(4, Result(0x65, 32, "no such entry")),
  });
  auto conn = Conn::Dial(peer.address(), kLimit);
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  EXPECT_EQ((*conn)->Bind("cn=admin", "wrong").ToString(),
            "LDAP result code 49 (invalidCredentials): invalid credentials");
  EXPECT_TRUE((*conn)->Bind("cn=admin", "right").ok());
  EXPECT_EQ(ShowEntries((*conn)->Search(Search("o=a"))), "[cn=b,o=a a=2][cn=a,o=a a=1]");
  // A failed search drops what came before its result; the connection stays usable.
  EXPECT_EQ(ShowEntries((*conn)->Search(Search("o=missing"))),
            "error: LDAP result code 32 (noSuchObject): no such entry");
  (*conn)->Close();
  peer.Finish();
  EXPECT_EQ(peer.ids(), (std::vector<int64_t>{1, 2, 3, 4, 5}));  // 5: the unbind
}

TEST(ConnTest, StartTlsRefusalIsAnError) {
  ScriptedPeer peer({Msg(1, Result(0x78, 2, "unsupported extended operation"))});
  auto conn = Conn::Dial(peer.address(), kLimit);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->StartTls(TlsConfig{}).ToString(),
            "ldap: StartTLS refused: LDAP result code 2 (protocolError): unsupported extended "
            "operation");
  EXPECT_FALSE((*conn)->tls_active());
}

TEST(ConnTest, BrokenPeersEndTheConnection) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"closes mid-message",
       {Bytes("30 0c 02 01 01 61"), true},
       "ldap: read: connection closed by peer"},
      {"closes at once", {"", true}, "ldap: read: connection closed by peer"},
      {"announces 2 GiB", Bytes("30 84 7f ff ff ff"),
       "ber: element of 2147483653 bytes exceeds the limit of 4194304 bytes"},
      {"notice of disconnection", Msg(0, Result(0x78, 52, "shutting down")),
       "ldap: server closed the connection: LDAP result code 52 (unavailable): shutting down"},
      {"answers another id", Msg(5, Result(0x61, 0, "")),
       "ldap: answer for message 5 while waiting for 1"},
      {"garbage", Bytes("30 03 02 01 01"), "ldap: malformed protocol operation"},
      {"wrong operation", Msg(1, Result(0x65, 0, "")), "bind answered with another operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.reply});
    auto conn = Conn::Dial(peer.address(), kLimit);
    ASSERT_TRUE(conn.ok());
    base::Status s = (*conn)->Bind("cn=admin", "pw");
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.ToString();
    // Unusable from now on, without touching the socket again.
    EXPECT_EQ(ShowEntries((*conn)->Search(Search("o=a"))), "error: " + s.message());
    (*conn)->Close();
  }
}

// A server that takes requests and never answers (or stops half-way)
// holds each operation only until the answer limit, and the connection is
// unusable afterwards: a late answer must not be taken for the next one's.
TEST(ConnTest, SilentServerEndsEachOperationAtTheAnswerLimit) {
  constexpr Limits kShort{kLimit.connect, std::chrono::milliseconds(200)};
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::function<base::Status(Conn&)> operation;
    const char* error;
  } cases[] = {
      {"StartTLS",
       {},
       [](Conn& c) { return c.StartTls(TlsConfig{}); },
       "ldap: StartTLS: no answer within 200ms"},
      {"bind",
       {},
       [](Conn& c) { return c.Bind("cn=admin", "pw"); },
       "ldap: bind: no answer within 200ms"},
      {"search",
       {},
       [](Conn& c) { return c.Search(Search("o=a")).status(); },
       "ldap: search: no answer within 200ms"},
      // An entry, then nothing: the limit is for the whole answer.
      {"search answered in part",
       {Msg(1, EntryOp("cn=a,o=a", "a", "1"))},
       [](Conn& c) { return c.Search(Search("o=a")).status(); },
       "ldap: search: no answer within 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.replies);
    auto conn = Conn::Dial(peer.address(), kShort);
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    EXPECT_EQ(c.operation(**conn).ToString(), c.error);
    EXPECT_EQ((*conn)->Bind("cn=admin", "pw").ToString(), c.error);
    (*conn)->Close();
  }
}

TEST(ConnTest, DialErrors) {
  int closed_port;
  {
    ScriptedPeer peer({{"", true}});
    closed_port = peer.port();
    auto conn = Conn::Dial(peer.address(), kLimit);  // lets the peer finish
    ASSERT_TRUE(conn.ok());
    EXPECT_FALSE((*conn)->Bind("", "").ok());
  }
  std::string refused = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {refused, "dial tcp " + refused + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp: missing port in address '127.0.0.1'"},
      {"fd00::1:389",
       "dial tcp: too many colons (put an IPv6 address in brackets) in address 'fd00::1:389'"},
      {"[::1", "dial tcp: missing ']' in address '[::1'"},
      {"[::1]389:", "dial tcp: unexpected text after ']' in address '[::1]389:'"},
  };
  for (const Case& c : cases) {
    auto conn = Conn::Dial(c.address, kLimit);
    ASSERT_FALSE(conn.ok()) << c.address;
    EXPECT_EQ(conn.status().message(), c.error);
  }
  // A TLS dial without a name to check is refused before any byte is sent.
  ScriptedPeer peer({});
  auto tls = Conn::DialTls(peer.address(), TlsConfig{}, kLimit);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.status().message(), "tls: no trusted roots given");
}

}  // namespace
}  // namespace ldap
