#include "telemetry/dolv/dolv/discovery.h"

#include <gtest/gtest.h>

#include "telemetry/dolv/dolv/connection.h"
#include "telemetry/shared/error_kind.h"
#include "tests/util/test_context.h"

namespace dolv {
namespace {

TEST(NetworkAddressTest, HostOfEachValue) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    const char* host;  // nullptr: the value is passed over
  } cases[] = {
      {"13#ldap://10.1.2.3:389", "10.1.2.3"},
      {"13#ldap://ldap.acme", "ldap.acme"},
      {"13#ldap:10.1.2.3", "10.1.2.3"},
      {"13#ldap://10.1.2.3/o=acme", "o=acme"},  // the part after the last "/"
      {"13#ldap:", ""},
      {"1\0"s
       "3\0#\0l\0d\0a\0p\0:\0/\0/\0"
       "10.1.2.3"s,
       "10.1.2.3"},
      {"\0"s
       "13#ldap://h:1"s,
       "h"},
      // A bracketed IPv6 host stays whole, port or not.
      {"13#ldap://[fd00::1]:389", "[fd00::1]"},
      {"13#ldap://[fd00::1]", "[fd00::1]"},
      {"13#ldap:[::1]:389", "[::1]"},
      {"13#ldap://[fd00::1", "[fd00"},  // no "]": cut at the colon as any other
      {"13#ldaps://10.1.2.3:636", nullptr},
      {"13#LDAP://10.1.2.3", nullptr},
      {"9#10.1.2.3", nullptr},
      {" 13#ldap://10.1.2.3", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> host = HostFromNetworkAddress(c.value);
    if (c.host == nullptr) {
      EXPECT_FALSE(host.has_value()) << c.value << " gave " << host.value_or("");
    } else {
      EXPECT_EQ(host.value_or("<none>"), c.host) << c.value;
    }
  }
}

TEST(NetworkAddressTest, AttributeNotFoundIsAKindOfItsOwn) {
  base::Status s = AttributeNotFoundError("telemetry-server-info", "O=acme");
  EXPECT_TRUE(telemetry::IsAttributeNotFound(s));
  EXPECT_EQ(s.message(), "Attribute telemetry-server-info not found, ctx O=acme");
}

TEST(NetworkAddressTest, DirectoryAddress) {
  EXPECT_EQ(DirectoryAddress("SRV1", 636), "SRV1:636");
  EXPECT_EQ(DirectoryAddress("SRV1", 389), "SRV1:389");
  EXPECT_EQ(DirectoryAddress("ldap.acme:1636", 636), "ldap.acme:1636");
  EXPECT_EQ(DirectoryAddress("ldap.acme:1636", 389), "ldap.acme:1636");
}

TEST(NetworkAddressTest, IncompleteCredentialsConnectNothing) {
  telemetry::testing::TestContext t;
  t.MakeDirs();
  t.OpenLog();
  // Unreachable on purpose: an attempt would show up as log lines.
  for (auto [user, password] : {std::pair{"", "pw"}, {"cn=admin", ""}, {"", ""}}) {
    auto conn = GetLDAPConn(t.ctx, "127.0.0.1:1", user, password);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(), "Incomplete ldap creds provided");
  }
  EXPECT_EQ(t.LogText(), "");
}

}  // namespace
}  // namespace dolv
