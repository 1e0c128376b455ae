/*
 * Checks the parts of discovery that need no directory server. The first tests call the parsing,
 * error and address helpers directly; the last runs DiscoverTelemetry with a test context in which
 * the configuration file and the credential tool's replies are set for each case. Since all of
 * these attempts end before a connection is made, the returned error and the complete log can be
 * compared exactly.
 */
#include "telemetry/dolv/dolv/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/env/test_env.h"
#include "telemetry/common/error_kind.h"
#include "telemetry/dolv/discover/server_config.h"
#include "telemetry/dolv/dolv/connection.h"
#include "tests/util/test_context.h"

namespace dolv {
namespace {

TEST(NetworkAddressTest, HostOfEachValue) {
  using namespace std::string_literals;
  // Values with NULs are std::string literals, as a plain C string would end at the first NUL.
  // They are split where a digit follows "\0", because "\03" would be read as one octal escape.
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

// The port passed in is only a default. A host that brings its own keeps it for 636 and 389 alike,
// which is why both attempts then go to the same port.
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
  // The refusal comes before any dialling and is not logged by GetLDAPConn itself; its caller
  // reports it.
  EXPECT_EQ(t.LogText(), "");
}

// Attempts that fail before the directory is reached say why, naming the
// file or program; the error returned is the step's own.
TEST(DiscoverTelemetryTest, FailuresBeforeTheDirectorySayWhy) {
  // The cases below keep a pointer into this string, so it has to outlive them.
  const std::string good_conf =
      "mhx.server-name=SRV1\nmhx.server-context=OU=servers.O=acme\nbase.tree-name=T\n";
  struct Case {
    const char* name;
    const char* conf;  // nullptr: no mhx.conf
    // The tool's replies, keyed by its argument. A run with no reply scripted fails as if the
    // program did not exist, which the "tool missing" case uses.
    std::vector<std::pair<std::string, base::Result<env::ProgramResult>>> tool;
    std::string error;
    std::vector<std::string> lines;  // {tool} and {conf} stand for the paths
  } cases[] = {
      {"no mhx.conf",
       nullptr,
       {},
       "open {conf}: no such file or directory",
       {"Cannot take this server's name and place in the tree from {conf}: open {conf}: no such "
        "file or directory"}},
      {"mhx.conf without the context",
       "mhx.server-name=SRV1\nbase.tree-name=T\n",
       {},
       std::string(kServerFdnNotFoundText),
       {"Cannot take this server's name and place in the tree from {conf}: " +
        std::string(kServerFdnNotFoundText)}},
      {"tool missing",
       good_conf.c_str(),
       {},
       "fork/exec {tool}: no such file or directory",
       {"The credential tool {tool} failed for username: fork/exec {tool}: no such file or "
        "directory"}},
      {"password run fails",
       good_conf.c_str(),
       {{"username", env::ProgramResult{0, "cn=admin\n"}}, {"password", env::ProgramResult{1, ""}}},
       "exit status 1",
       {"The credential tool {tool} failed for password: exit status 1"}},
      {"no user name printed",
       good_conf.c_str(),
       {{"username", env::ProgramResult{0, ""}}},
       "Incomplete ldap creds provided",
       {"The credential tool {tool} printed no user name",
        "Error getting ldap connection  Incomplete ldap creds provided"}},
      {"no password printed",
       good_conf.c_str(),
       {{"username", env::ProgramResult{0, "cn=admin\n"}}, {"password", env::ProgramResult{0, ""}}},
       "Incomplete ldap creds provided",
       {"The credential tool {tool} printed no password",
        "Error getting ldap connection  Incomplete ldap creds provided"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, so neither log lines nor scripted replies carry over to the
    // next.
    telemetry::testing::TestContext t;
    t.MakeDirs();
    t.OpenLog();
    if (c.conf != nullptr) env::WriteTestFile(t.paths.mhx_conf, c.conf);
    for (const auto& [arg, reply] : c.tool) t.env.ScriptProgram(arg, reply);
    // Puts this context's real paths in place of {tool} and {conf}, wherever they occur. The
    // search restarts at the beginning after each replacement, which ends because the paths do not
    // contain the placeholders themselves.
    auto paths = [&t](std::string text) {
      for (auto [key, value] :
           {std::pair<std::string, std::string>{"{tool}", t.paths.credential_tool},
            {"{conf}", t.paths.mhx_conf}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      }
      return text;
    };
    // Called with the default limits, as the check of the tool's time limit at the end expects.
    base::Result<std::string> found = DiscoverTelemetry(t.ctx);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.status().message(), paths(c.error));
    std::vector<std::string> want;
    for (const std::string& line : c.lines) want.push_back(paths(line));
    // The whole log is compared, so an additional line, such as one from a connection attempt,
    // would fail the case as well.
    EXPECT_EQ(t.LogMessages(), want);
    // Each run of the tool has the tool's own minute, not the directory's
    // two minutes for an answer.
    for (std::chrono::nanoseconds limit : t.env.program_limits())
      EXPECT_EQ(limit, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace dolv
