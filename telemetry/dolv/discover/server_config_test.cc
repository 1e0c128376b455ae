/*
 * Runs the two configuration readers against files written for each test, and the parsers beneath
 * them against memory. The file tests put the same content through GetServerCxt and GetServerName,
 * because the two choose lines by different rules: the last full key for one, the first
 * "server-name" for the other. Results are flattened to strings so that a value and an error
 * compare alike. The log is compared as a whole, which also proves which reader stays silent.
 */
#include "telemetry/dolv/discover/server_config.h"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "telemetry/dolv/discover/line_scanner.h"
#include "tests/util/test_context.h"

namespace dolv {
namespace {

// Copied into std::string because a string_view can't be joined to a string with + in the
// expectations below.
const std::string kNotFound(kServerFdnNotFoundText);
const std::string kTooLong(kLineTooLongText);
// Every log line of these tests carries the fake clock's time.
const std::string kStamp = "2024/03/01 12:00:00 ";

// Folds both outcomes into one string, so a table row can expect a value or an error in the same
// column.
std::string Describe(const base::Result<ServerCxt>& r) {
  if (!r.ok()) return "error: " + r.status().message();
  return "name=" + r->server_name + " fdn=" + r->fdn;
}

// GoogleTest builds a new fixture for each TEST_F, so each test starts with its own t_ and opens
// its own log in SetUp.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // setenv alone need not reach the C library's time zone state; tzset makes it take up the new
    // TZ. Both come before the log is opened, so that the 12:00:00 in kStamp doesn't depend on the
    // machine's zone.
    tzset();
    t_.MakeDirs();
    t_.OpenLog();
  }

  void WriteConf(std::string_view content) { env::WriteTestFile(t_.paths.mhx_conf, content); }
  std::string Cxt() { return Describe(GetServerCxt(t_.ctx)); }
  // Nothing here clears the log, so within one test the text accumulates and a later expectation
  // still includes the lines logged earlier.
  std::string LogText() { return t_.LogText(); }

  telemetry::testing::TestContext t_;
};

struct ConfCase {
  const char* what;
  std::string content;
  std::string want_cxt;   // Describe(GetServerCxt)
  std::string want_name;  // GetServerName, which logs nothing in these cases
};

TEST_F(ServerConfigTest, ReadsKeysByTheirRules) {
  // The value holds "=" signs of its own, so the rows using it also check that the context is cut
  // at the first "=" only. Under the name's rule it would shrink to "OU".
  const std::string cxt = "mhx.server-context=OU=servers.O=acme\n";
  const std::string tree = "base.tree-name=ACME-TREE\n";
  // What follows the name in the FDN: a point, the context, ".T=", the tree and a closing point.
  const std::string ok_tail = ".OU=servers.O=acme.T=ACME-TREE.";
  // Two rows need tracing. In "#mhx.server-name=OLD" the "#" means nothing, since keys match as
  // substrings: ParseServerCxt overwrites NEW with OLD, while ParseServerName has already stopped
  // at NEW. In the row that sets all three, each value is cut from the same line: the name is the
  // text between the first two "=", "A;mhx.server-context", and context and tree both become
  // everything after the first "=".
  const ConfCase cases[] = {
      {"plain", "mhx.server-name=SRV1\n" + cxt + tree, "name=SRV1 fdn=.CN=SRV1" + ok_tail, "SRV1"},
      {"name ends at the second =, context keeps every =",
       "mhx.server-name=SRV1=old\nmhx.server-context=OU=a.O=b\nbase.tree-name=T\n",
       "name=SRV1 fdn=.CN=SRV1.OU=a.O=b.T=T.", "SRV1"},
      {"nothing trimmed", "mhx.server-name = SRV1\n" + cxt + tree,
       "name= SRV1 fdn=.CN= SRV1" + ok_tail, " SRV1"},
      {"blanks, tabs and quotes belong to values",
       "mhx.server-name=\"SRV1\"\t\nmhx.server-context= O=acme \nbase.tree-name='T' # tree\n",
       "name=\"SRV1\"\t fdn=.CN=\"SRV1\"\t. O=acme .T='T' # tree.", "\"SRV1\"\t"},
      {"CR LF line ends",
       "mhx.server-name=SRV1\r\nmhx.server-context=OU=servers.O=acme\r\nbase.tree-name=ACME-"
       "TREE\r\n",
       "name=SRV1 fdn=.CN=SRV1" + ok_tail, "SRV1"},
      {"last match wins for the context, first for the name",
       "mhx.server-name=NEW\n" + cxt + tree + "#mhx.server-name=OLD\n",
       "name=OLD fdn=.CN=OLD" + ok_tail, "NEW"},
      {"a later empty value empties", "mhx.server-name=SRV1\n" + cxt + tree + "base.tree-name=\n",
       "error: " + kNotFound, "SRV1"},
      {"a name line without = is passed over",
       "mhx.server-name: SRV0\nmhx.server-name=SRV1\nmhx.server-name SRV2\n" + cxt + tree,
       "name=SRV1 fdn=.CN=SRV1" + ok_tail, "SRV1"},
      {"context and tree lines without = are passed over",
       "mhx.server-name=SRV1\n" + cxt + tree + "mhx.server-context\nbase.tree-name OTHER\n",
       "name=SRV1 fdn=.CN=SRV1" + ok_tail, "SRV1"},
      {"anything may stand in front of a key",
       "mhx.server-name=SRV1\nx.mhx.server-context=O=acme\n  base.tree-name=T\n",
       "name=SRV1 fdn=.CN=SRV1.O=acme.T=T.", "SRV1"},
      {"keys are case-sensitive",
       "MHX.SERVER-NAME=SRV1\nmhx.server-context=O=acme\nbase.tree-name=T\n", "error: " + kNotFound,
       ""},
      {"only another prefix for the name", "other.server-name=SRV9\n" + cxt + tree,
       "error: " + kNotFound, "SRV9"},
      {"the first server-name line wins even when empty",
       "server-name=\nmhx.server-name=SRV1\n" + cxt + tree, "name=SRV1 fdn=.CN=SRV1" + ok_tail, ""},
      {"an empty name is missing", "mhx.server-name=\n" + cxt + tree, "error: " + kNotFound, ""},
      {"context missing", "mhx.server-name=SRV1\n" + tree, "error: " + kNotFound, "SRV1"},
      {"last line without line feed", "mhx.server-name=SRV1\n" + cxt + "base.tree-name=ACME-TREE",
       "name=SRV1 fdn=.CN=SRV1" + ok_tail, "SRV1"},
      {"a last line's CR without LF stays",
       "mhx.server-name=SRV1\n" + cxt + "base.tree-name=ACME-TREE\r",
       "name=SRV1 fdn=.CN=SRV1.OU=servers.O=acme.T=ACME-TREE\r.", "SRV1"},
      {"any order, unrelated lines between",
       "# header\nbase.tree-name=ACME-TREE\nfoo=bar\n\n" + cxt + "x\nmhx.server-name=SRV1\n",
       "name=SRV1 fdn=.CN=SRV1" + ok_tail, "SRV1"},
      {"a key inside another key's value sets both",
       "mhx.server-name=SRV1\nmhx.server-context=O=acme # base.tree-name=T\n",
       "name=SRV1 fdn=.CN=SRV1.O=acme # base.tree-name=T.T=O=acme # base.tree-name=T.", "SRV1"},
      {"one line can set all three", "mhx.server-name=A;mhx.server-context=B;base.tree-name=C\n",
       "name=A;mhx.server-context "
       "fdn=.CN=A;mhx.server-context.A;mhx.server-context=B;base.tree-name=C"
       ".T=A;mhx.server-context=B;base.tree-name=C.",
       "A;mhx.server-context"},
      {"context with points at its ends",
       "mhx.server-name=S\nmhx.server-context=.O=acme.\nbase.tree-name=T\n",
       "name=S fdn=.CN=S..O=acme..T=T.", "S"},
      {"empty file", "", "error: " + kNotFound, ""},
  };
  for (const ConfCase& c : cases) {
    WriteConf(c.content);
    EXPECT_EQ(Cxt(), c.want_cxt) << c.what;
    EXPECT_EQ(GetServerName(t_.ctx), c.want_name) << c.what;
  }
  // One check covers every row: a file that was read but lacks a value is an error for
  // GetServerCxt and an empty name for GetServerName, and neither is logged.
  EXPECT_EQ(LogText(), "");
}

TEST_F(ServerConfigTest, MissingFileFailsBothReaders) {
  const std::string open_error = "open " + t_.paths.mhx_conf + ": no such file or directory";
  // Called directly instead of through Cxt(), because the kind of the status is checked as well as
  // its text.
  base::Result<ServerCxt> cxt = GetServerCxt(t_.ctx);
  ASSERT_FALSE(cxt.ok());
  EXPECT_TRUE(cxt.status().IsNotFound());
  EXPECT_EQ(cxt.status().message(), open_error);
  EXPECT_EQ(LogText(), "");  // GetServerCxt leaves logging to its caller

  EXPECT_EQ(GetServerName(t_.ctx), "");
  EXPECT_EQ(LogText(), kStamp + "Failed to get server name, error = " + open_error + "\n");
}

TEST_F(ServerConfigTest, ReadErrorFailsBothReaders) {
  std::filesystem::create_directories(t_.paths.mhx_conf);  // opens, but can't be read
  // On Linux, opening a directory read-only succeeds and the read then fails with EISDIR. The
  // error therefore comes out of ForEachLine, not OpenConfig, and starts with "read" instead of
  // "open".
  const std::string read_error = "read " + t_.paths.mhx_conf + ": is a directory";
  EXPECT_EQ(Cxt(), "error: " + read_error);
  EXPECT_EQ(GetServerName(t_.ctx), "");
  EXPECT_EQ(LogText(), kStamp + "Failed to get server name, error = " + read_error + "\n");
}

TEST_F(ServerConfigTest, OverlongLineEndsTheRead) {
  const std::string keys = "mhx.server-name=SRV1\nmhx.server-context=O=acme\nbase.tree-name=T\n";
  // Exactly the limit, 65535 bytes. Dropping one byte and adding a CR gives 65534 + 1 = 65535,
  // which is accepted; the full string plus a CR gives 65536, which is refused.
  const std::string longest(kMaxLineBytes, 'x');

  // At the limit (a CR in front of the LF counts): still read.
  WriteConf(longest.substr(1) + "\r\n" + keys);
  EXPECT_EQ(Cxt(), "name=SRV1 fdn=.CN=SRV1.O=acme.T=T.");
  EXPECT_EQ(GetServerName(t_.ctx), "SRV1");
  EXPECT_EQ(LogText(), "");

  // One byte over, ahead of the keys: nothing after it is seen.
  WriteConf(longest + "\r\n" + keys);
  EXPECT_EQ(Cxt(), "error: " + kTooLong);
  EXPECT_EQ(GetServerName(t_.ctx), "");
  EXPECT_EQ(LogText(), kStamp + "Failed to get server name, error = " + kTooLong + "\n");

  // Behind the keys: GetServerCxt still fails, GetServerName has its answer
  // before it gets there.
  WriteConf(keys + longest + "y\n");
  // All three values had been found by then, but ParseServerCxt checks the read status before it
  // looks at them. As the last match wins, the unread rest could still have changed them.
  EXPECT_EQ(Cxt(), "error: " + kTooLong);
  // The visitor returns false at the very first line, which ends the walk ahead of the long one.
  EXPECT_EQ(GetServerName(t_.ctx), "SRV1");
  EXPECT_EQ(LogText(),
            kStamp + "Failed to get server name, error = " + kTooLong + "\n");  // no new line
}

TEST_F(ServerConfigTest, EveryCallReadsTheFileAnew) {
  WriteConf("mhx.server-name=SRV1\nmhx.server-context=O=acme\nbase.tree-name=T\n");
  EXPECT_EQ(Cxt(), "name=SRV1 fdn=.CN=SRV1.O=acme.T=T.");
  EXPECT_EQ(GetServerName(t_.ctx), "SRV1");
  // Same length as the first content, so the change shows only in the bytes, not in the file's
  // size.
  WriteConf("mhx.server-name=SRV2\nmhx.server-context=O=acme\nbase.tree-name=T\n");
  EXPECT_EQ(Cxt(), "name=SRV2 fdn=.CN=SRV2.O=acme.T=T.");
  EXPECT_EQ(GetServerName(t_.ctx), "SRV2");
}

// The readers over memory, with lines cut across reads at every point.
TEST(ServerConfigParseTest, ChunkingDoesNotChangeTheResult) {
  // The first line has a key but no "=", so both parsers pass it over. "server-name=FIRST=x" lacks
  // the "mhx." prefix and counts for ParseServerName alone, cut at its second "=". ParseServerCxt
  // takes SRV1 and then replaces it with LAST, which has no line feed behind it.
  const std::string conf =
      "# mhx.server-name\r\nserver-name=FIRST=x\r\nmhx.server-name=SRV1\r\n"
      "mhx.server-context=OU=a.O=b\r\nbase.tree-name=T\r\nmhx.server-name=LAST";
  // With chunk 1 every CR and its LF arrive in separate reads; the last size allows the whole
  // input in one.
  for (size_t chunk = 1; chunk <= conf.size(); ++chunk) {
    StringSource a(conf, chunk);
    EXPECT_EQ(Describe(ParseServerCxt(a)), "name=LAST fdn=.CN=LAST.OU=a.O=b.T=T.") << chunk;
    // A second source is needed because the first walk has used up the bytes of a.
    StringSource b(conf, chunk);
    base::Result<std::string> name = ParseServerName(b);
    ASSERT_TRUE(name.ok()) << chunk;
    EXPECT_EQ(*name, "FIRST") << chunk;
  }
}

}  // namespace
}  // namespace dolv
