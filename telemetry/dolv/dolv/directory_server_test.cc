// The directory connection and discovery against a real slapd, on loopback
// in a network namespace of this test process (see test_slapd.h). One
// slapd per kind of server certificate and listener set, each on its own
// loopback address, started when first needed and stopped at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "platform/x509/test_certs.h"
#include "telemetry/common/context.h"
#include "telemetry/common/error_kind.h"
#include "telemetry/dolv/dolv/connection.h"
#include "telemetry/dolv/dolv/discovery.h"
#include "telemetry/dolv/dolv/test_slapd.h"
#include "tests/util/silent_listener.h"
#include "tests/util/test_context.h"

namespace dolv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kAdminDn;
using testing::kAdminPassword;
using testing::Slapd;
using testing::SlapdOptions;
using x509::testing::ReadTestCert;
using x509::testing::TestCertPath;

// The directory servers, by loopback address.
constexpr char kGood[] = "127.0.0.1";       // 636 and 389, certificate for "localhost"
constexpr char kUntrusted[] = "127.0.0.2";  // certificate from a CA we don't trust
constexpr char kWrongName[] = "127.0.0.3";  // certificate for "other.test"
constexpr char kOnlyPlain[] = "127.0.0.4";  // 389 only
constexpr char kInter[] = "127.0.0.5";      // certificate issued by the intermediate, sent alone
constexpr char kSilent[] = "127.0.0.6";     // no slapd: tests listen there and never speak
constexpr char kNobody[] = "127.0.0.9";     // nothing listens

// Limits short enough for tests; the silent servers below use them up.
DirectoryLimits ShortLimits() {
  // Only `answer` is shortened; the other limits keep the defaults of DirectoryLimits. The 300 ms
  // reappear in the error texts that the silent-directory test expects ("no answer within 300ms"),
  // so the value and those texts must change together.
  DirectoryLimits limits;
  limits.answer = std::chrono::milliseconds(300);
  return limits;
}

// Counts the entries of /proc/self/fd whose names don't begin with a dot. The descriptor that
// opendir itself holds is counted too, but equally in each call, so only the comparison of two
// counts means something, not a single one.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Directory servers are shared by the whole suite through the static members, because starting a
// slapd for each test would be slow, while `t_` with its paths, log and scripted programs is new
// for each test. A test may therefore change files below `t_.paths` freely, but whatever it did to
// a directory would be seen by the tests after it.
class DirectoryServerTest : public ::testing::Test {
 protected:
  // Enters the private network first, since the slapds and the listeners of the tests bind to
  // fixed loopback addresses and ports such as 636. A failure is only remembered here: `servers_`
  // stays null and SetUp then fails each test with the kept reason.
  static void SetUpTestSuite() {
    base::Status s = testing::EnterPrivateNetwork();
    if (!s.ok()) {
      setup_error_ = new std::string("no private network namespace: " + s.message());
      return;
    }
    root_ = new env::TempDir();
    servers_ = new std::map<std::string, std::unique_ptr<Slapd>>();
  }

  static void TearDownTestSuite() {
    // The order matters: each slapd has its files below `root_`. When the network could not be
    // entered both pointers are still null, and deleting null does nothing.
    delete servers_;  // stops every slapd before its files go
    servers_ = nullptr;
    delete root_;
    root_ = nullptr;
  }

  // Starts the directory server at `ip` unless it runs already.
  static void Need(const std::string& ip) {
    // ASSERT leaves only this function, not the test that called it. The failure is recorded all
    // the same, so a test whose server did not start cannot pass.
    ASSERT_NE(servers_, nullptr);
    // A server started by an earlier test is reused, so it makes no difference which test asks for
    // it first or whether a test runs alone.
    if (servers_->count(ip)) return;
    SlapdOptions o;
    o.ip = ip;
    std::string cert = ip == kUntrusted   ? "server_untrusted"
                       : ip == kWrongName ? "server_other"
                       : ip == kInter     ? "server_inter"
                                          : "server_name";
    o.cert_file = TestCertPath(cert + ".pem");
    o.key_file = TestCertPath(cert + ".key");
    // Without the ldaps listener port 636 of kOnlyPlain refuses connections, which is what drives
    // a connection into the StartTLS fallback on 389. It also leaves that port free for a test's
    // own listener.
    o.ldaps = ip != kOnlyPlain;
    auto slapd = Slapd::Start(root_->path() + "/" + ip, o);
    ASSERT_TRUE(slapd.ok()) << slapd.status().ToString();
    (*servers_)[ip] = std::move(slapd).value();
  }

  // Runs before each test and gives it the good state: a running kGood, a trust store holding only
  // the test CA, and our own certificate. Tests of failures then replace a single piece of it. A
  // fatal failure in here makes gtest skip the test's body.
  void SetUp() override {
    if (setup_error_ != nullptr) GTEST_FAIL() << *setup_error_;
    Need(kGood);
    t_.MakeDirs();
    // Tests that need another trust store overwrite this same "ca.pem"; under a second file name
    // their certificate would be added to the CA instead of replacing it.
    env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
    // Our own certificate: its common name, localhost, is the name the
    // directory server's certificate must be valid for.
    env::WriteTestFile(t_.paths.server_cert, ReadTestCert("server_name.pem"));
    t_.OpenLog();
  }

  // The log's messages without their date and time.
  std::vector<std::string> LogLines() { return t_.LogMessages(); }

  // Binds as the admin user. The caller owns the returned connection, and the tests that count
  // descriptors rely on a failed call leaving none open.
  base::Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host,
                                                    const std::string& password = kAdminPassword,
                                                    const DirectoryLimits& limits = {}) {
    return GetLDAPConn(t_.ctx, host, kAdminDn, password, limits);
  }

  // Discovery for the server object cn=localhost below `context` (dotted),
  // on the directory server `host`.
  base::Result<std::string> Discover(const std::string& context,
                                     const std::string& password = kAdminPassword,
                                     const std::string& host = "localhost",
                                     const DirectoryLimits& limits = {}) {
    // `host` plays two parts: it is the address to connect to and the common name of the server
    // object. With the default and context "OU=servers.O=acme" the walk begins at
    // CN=localhost,OU=servers,O=acme.
    env::WriteTestFile(t_.paths.mhx_conf, "mhx.server-name=" + host + "\nmhx.server-context=" +
                                              context + "\nbase.tree-name=ACME-TREE\n");
    // The scripted answers end in a newline, as a program's printed line does. The newline must
    // not reach the bind: the expected log lines show the user as plain "cn=admin,o=acme".
    t_.env.ScriptProgram("username", env::ProgramResult{0, std::string(kAdminDn) + "\n"});
    t_.env.ScriptProgram("password", env::ProgramResult{0, password + "\n"});
    return DiscoverTelemetry(t_.ctx, limits);
  }

  // Null means that the private network was entered; SetUp takes it as the signal that tests can
  // run.
  static std::string* setup_error_;
  static env::TempDir* root_;
  static std::map<std::string, std::unique_ptr<Slapd>>* servers_;

  telemetry::testing::TestContext t_;
};

std::string* DirectoryServerTest::setup_error_ = nullptr;
env::TempDir* DirectoryServerTest::root_ = nullptr;
std::map<std::string, std::unique_ptr<Slapd>>* DirectoryServerTest::servers_ = nullptr;

// --- The connection -------------------------------------------------------

TEST_F(DirectoryServerTest, TlsOnPort636) {
  auto conn = Connect(kGood);
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  EXPECT_TRUE((*conn)->tls_active());
  // The single line also shows that the first attempt was enough, as a fallback would have logged
  // the failure on 636 before it.
  EXPECT_THAT(LogLines(), ElementsAre("ldap admin bind succeeded"));
  auto server = SearchTelemetry(**conn, "ou=servers,o=acme", kTelemetryServerInfo);
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  EXPECT_EQ(*server, "cn=TRQ1,ou=services,o=acme");
}

TEST_F(DirectoryServerTest, FallsBackToStartTlsWhen636IsClosed) {
  Need(kOnlyPlain);
  auto conn = Connect(kOnlyPlain);
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  // Port 389 starts in plain text, so this checks that the fallback did switch to TLS rather than
  // bind in the clear.
  EXPECT_TRUE((*conn)->tls_active());
  EXPECT_THAT(LogLines(), ElementsAre("Failed to stablish connection over port: 636, err: dial tcp "
                                      "127.0.0.4:636: connect: connection refused",
                                      "ldap admin bind succeeded"));
  auto host = SearchNwAddress(**conn, "cn=TRQ1,ou=services,o=acme", kNetworkAddress);
  ASSERT_TRUE(host.ok()) << host.status().ToString();
  EXPECT_EQ(*host, "10.9.8.7");
}

TEST_F(DirectoryServerTest, HostWithPortIsUsedAsItIsForBothAttempts) {
  // TLS spoken to the plain port fails; the fallback goes to the same port.
  auto conn = Connect(std::string(kGood) + ":389");
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The line speaks of port 636 although the address carries 389: the text names the attempt, not
  // the port that was dialled. Only its beginning is compared, because the reason for the
  // handshake failure follows it.
  EXPECT_THAT(lines[0], HasSubstr("Failed to stablish connection over port: 636, err: tls: "
                                  "handshake with localhost failed"));
  EXPECT_EQ(lines[1], "ldap admin bind succeeded");
}

// For both servers the fallback meets the same certificate again over StartTLS, so it fails for
// the same reason. Hence the same error is logged twice, once for each attempt, and returned.
TEST_F(DirectoryServerTest, UntrustedChainAndWrongNameAreRejected) {
  struct Case {
    const char* ip;
    const char* why;
  } cases[] = {
      {kUntrusted, "certificate verify failed: unable to get local issuer certificate"},
      {kWrongName, "certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Need(c.ip);
    std::string error = std::string("tls: handshake with localhost failed: ") + c.why;
    // Both cases write to the one log of this test; emptying it lets each case compare its own
    // lines only.
    ASSERT_EQ(::truncate(t_.paths.log_file.c_str(), 0), 0);
    // Counted after Need, which may start a slapd and open descriptors of its own, so that only
    // Connect lies between the two counts.
    int fds = OpenFds();
    auto conn = Connect(c.ip);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(), error);
    EXPECT_THAT(LogLines(),
                ElementsAre("Failed to stablish connection over port: 636, err: " + error,
                            "Failed to connect, err: " + error));
    EXPECT_EQ(OpenFds(), fds) << "every connection is closed";
  }
}

// The store holds only the intermediate that issued the directory's
// certificate, which the server sends alone: the intermediate anchors the
// chain, as for the telemetry server. The root alone anchors nothing when
// the server leaves out the intermediate.
TEST_F(DirectoryServerTest, EveryCertificateOfTheTrustStoreIsATrustAnchor) {
  Need(kInter);
  env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("inter.pem"));
  auto conn = Connect(kInter);
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  EXPECT_TRUE((*conn)->tls_active());
  EXPECT_THAT(LogLines(), ElementsAre("ldap admin bind succeeded"));

  // The refusal that follows also shows that the store is read anew for each connection: the same
  // process has just accepted this server with the intermediate in place.
  env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
  auto refused = Connect(kInter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            "tls: handshake with localhost failed: certificate verify failed: unable to get local "
            "issuer certificate");
}

// A directory that accepts connections and never speaks ends each step at
// its limit; the fallback follows, and the attempt ends with its lines.
TEST_F(DirectoryServerTest, SilentDirectoryEndsEachStepAtItsLimit) {
  Need(kOnlyPlain);
  const std::string silent_636 =
      "Failed to stablish connection over port: 636, err: tls: handshake with localhost failed: "
      "no answer within 300ms";
  {
    // 636 silent, 389 a working directory: the fallback binds.
    base::UniqueFd listener = telemetry::testing::SilentListener(kOnlyPlain, 636);
    ASSERT_TRUE(listener.valid());
    auto conn = Connect(kOnlyPlain, kAdminPassword, ShortLimits());
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    EXPECT_THAT(LogLines(), ElementsAre(silent_636, "ldap admin bind succeeded"));
  }
  ASSERT_EQ(::truncate(t_.paths.log_file.c_str(), 0), 0);
  {
    // Both silent: the discovery attempt fails.
    base::UniqueFd on_636 = telemetry::testing::SilentListener(kSilent, 636);
    // Both ports need a listener. With 389 closed the fallback would be refused at once and the
    // wait for the StartTLS answer would go untested.
    base::UniqueFd on_389 = telemetry::testing::SilentListener(kSilent, 389);
    ASSERT_TRUE(on_636.valid() && on_389.valid());
    // The two listeners are already open here and stay open until after the second count, so they
    // cancel out.
    int fds = OpenFds();
    auto address = Discover("OU=servers.O=acme", kAdminPassword, kSilent, ShortLimits());
    ASSERT_FALSE(address.ok());
    // The error returned is that of the last step tried, the StartTLS request on 389. The
    // handshake's timeout on 636 is found in the log only.
    EXPECT_EQ(address.status().message(), "ldap: StartTLS: no answer within 300ms");
    EXPECT_THAT(
        LogLines(),
        ElementsAre(silent_636, "Failed to connect, err: ldap: StartTLS: no answer within 300ms",
                    "Error getting ldap connection  ldap: StartTLS: no answer within 300ms"));
    EXPECT_EQ(OpenFds(), fds) << "every connection is closed";
  }
}

TEST_F(DirectoryServerTest, BothPortsUnreachable) {
  auto conn = Connect(kNobody);
  ASSERT_FALSE(conn.ok());
  // Both attempts are refused, but only the second one's error, for port 389, is returned; the one
  // for 636 survives in the log.
  EXPECT_EQ(conn.status().message(), "dial tcp 127.0.0.9:389: connect: connection refused");
  EXPECT_THAT(LogLines(), ElementsAre("Failed to stablish connection over port: 636, err: dial "
                                      "tcp 127.0.0.9:636: connect: connection refused",
                                      "Failed to connect, err: dial tcp 127.0.0.9:389: connect: "
                                      "connection refused"));
}

TEST_F(DirectoryServerTest, WrongPasswordFailsTheBind) {
  int fds = OpenFds();
  auto conn = Connect(kGood, "not-the-password");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "LDAP result code 49 (invalidCredentials)");
  // There is no line about port 636: TLS succeeded there, and a refused bind does not lead to a
  // second attempt on 389 with the same password.
  EXPECT_THAT(LogLines(), ElementsAre("Bind failed for user: cn=admin,o=acme, err: LDAP result "
                                      "code 49 (invalidCredentials)"));
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(DirectoryServerTest, UnreadableCertificateDirectoryEndsBothAttempts) {
  ::mkdir((t_.paths.cert_dir + "sub").c_str(), 0755);
  // The subdirectory made above stands where a certificate file is expected, and reading it fails.
  // Both attempts need the trust store, so both stop with this error instead of going on with the
  // certificates that could be read.
  std::string error = "read " + t_.paths.cert_dir + "sub: is a directory";
  int fds = OpenFds();
  auto conn = Connect(kGood);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), error);
  EXPECT_THAT(LogLines(), ElementsAre("Failed to stablish connection over port: 636, err: " + error,
                                      "Failed to connect, err: " + error));
  EXPECT_EQ(OpenFds(), fds) << "the plain connection is closed";
}

TEST_F(DirectoryServerTest, ServerCertificateWithoutCommonNameIsNoName) {
  // Without a name to check, no directory server is accepted.
  env::WriteTestFile(t_.paths.server_cert, ReadTestCert("no_cn.pem"));
  // kGood accepts connections with the certificate that SetUp wrote, so the refusal can come only
  // from the missing common name.
  auto conn = Connect(kGood);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(),
            "tls: no server name to verify the server certificate against");
}

// --- Discovery ------------------------------------------------------------

TEST_F(DirectoryServerTest, AttributeOnTheContainerAboveTheServer) {
  auto address = Discover("OU=servers.O=acme");
  ASSERT_TRUE(address.ok()) << address.status().ToString();
  EXPECT_EQ(*address, "10.9.8.7:19000");
  // The walk line by line: the server's own entry yields nothing, the container OU=servers,O=acme
  // names cn=TRQ1, and that object's networkAddress gives the host. The last three lines are the
  // object's DN, the host and the address with its port.
  EXPECT_THAT(LogLines(),
              ElementsAre("ldap admin bind succeeded",
                          "Attribute telemetry-server-info not found, ctx "
                          "CN=localhost,OU=servers,O=acme",
                          "Telemetry server cn=TRQ1,ou=services,o=acme",
                          "Telemetry server 10.9.8.7", "Telemetry server 10.9.8.7:19000"));
}

// "L" stands for a locality, one of the classes the container filter lets through; without it in
// the filter this walk would pass the entry by and go on to O=acme.
TEST_F(DirectoryServerTest, LocalityIsAContainerToo) {
  auto address = Discover("L=lab.O=acme");
  ASSERT_TRUE(address.ok()) << address.status().ToString();
  EXPECT_EQ(*address, "10.9.8.7:19000");
}

// Three bases are tried and each logs its own miss. The error returned is that of the topmost,
// O=acme, and keeps the kind by which callers recognise a missing attribute.
TEST_F(DirectoryServerTest, AttributeNowhereGivesTheLastBasesAttributeNotFound) {
  auto address = Discover("OU=lonely.O=acme");
  ASSERT_FALSE(address.ok());
  EXPECT_TRUE(telemetry::IsAttributeNotFound(address.status()));
  EXPECT_EQ(address.status().message(), "Attribute telemetry-server-info not found, ctx O=acme");
  EXPECT_THAT(LogLines(),
              ElementsAre("ldap admin bind succeeded",
                          "Attribute telemetry-server-info not found, ctx "
                          "CN=localhost,OU=lonely,O=acme",
                          "Attribute telemetry-server-info not found, ctx OU=lonely,O=acme",
                          "Attribute telemetry-server-info not found, ctx O=acme"));
}

TEST_F(DirectoryServerTest, MissingTopEntryIsNoSuchObject) {
  auto address = Discover("OU=orphans.O=gone");
  ASSERT_FALSE(address.ok());
  // The two lower bases report a missing attribute, but the error of O=gone replaces theirs, so
  // the result must not be taken for the attribute-not-found kind.
  EXPECT_FALSE(telemetry::IsAttributeNotFound(address.status()));
  EXPECT_THAT(address.status().message(), HasSubstr("LDAP result code 32 (noSuchObject)"));
  std::vector<std::string> lines = LogLines();
  // One line for the bind and one for each of the three bases.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "Attribute telemetry-server-info not found, ctx CN=localhost,OU=orphans,O=gone");
  EXPECT_EQ(lines[2], "Attribute telemetry-server-info not found, ctx OU=orphans,O=gone");
  EXPECT_EQ(lines[3], address.status().message());
}

// The attribute names ou=services,o=acme, which exists but is no TRQServer. The filter drops it,
// so the address search comes back empty and discovery ends there, without trying the containers
// further up.
TEST_F(DirectoryServerTest, TargetOfAnotherClass) {
  auto address = Discover("OU=wrongclass.O=acme");
  ASSERT_FALSE(address.ok());
  EXPECT_FALSE(telemetry::IsAttributeNotFound(address.status()));
  EXPECT_EQ(address.status().message(), "Updated entry networkAddress not found\n");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  // The first two lines, the bind and the miss on the server's own entry, are skipped. The host
  // line ends after "Telemetry server " because there is no host to print, and the error's closing
  // newline does not show in the log messages.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()),
              ElementsAre("Telemetry server ou=services,o=acme", "Telemetry server ",
                          "Telemetry server error Updated entry networkAddress not found"));
}

TEST_F(DirectoryServerTest, TelemetryServerWithoutLdapAddressIsAnError) {
  auto address = Discover("OU=noaddr.O=acme");
  ASSERT_FALSE(address.ok());
  // An object without a usable address is a different failure from a container without the
  // attribute, and callers that check the kind must be able to tell them apart.
  EXPECT_FALSE(telemetry::IsAttributeNotFound(address.status()));
  std::string error =
      "No 13#ldap: value in networkAddress of telemetry server "
      "cn=TRQ2,ou=services,o=acme";
  EXPECT_EQ(address.status().message(), error);
  EXPECT_EQ(LogLines().back(), "Telemetry server error " + error);
}

TEST_F(DirectoryServerTest, NulBytesInTheAddressAreDropped) {
  auto address = Discover("OU=nuls.O=acme");
  ASSERT_TRUE(address.ok()) << address.status().ToString();
  EXPECT_EQ(*address, "10.1.2.3:19000");
}

TEST_F(DirectoryServerTest, ConnectionFailureIsLoggedByDiscovery) {
  // The same bind error appears twice, once from the connection code with the user's name and once
  // from discovery with its own prefix, whose two spaces are part of the text.
  auto address = Discover("OU=servers.O=acme", "wrong");
  ASSERT_FALSE(address.ok());
  EXPECT_THAT(LogLines(),
              ElementsAre("Bind failed for user: cn=admin,o=acme, err: LDAP result code 49 "
                          "(invalidCredentials)",
                          "Error getting ldap connection  LDAP result code 49 "
                          "(invalidCredentials)"));
}

}  // namespace
}  // namespace dolv
