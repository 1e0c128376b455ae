/*
 * Runs InitClient against real files under a test root and compares its log lines, returned status
 * and changes to the state. The fixture sends the log to a file that the tests read back, and
 * WriteGoodFiles lays down a set that works, from which the cases depart. One test covers a full
 * run, a table spoils the input in a different way per row, and a last one looks at the raw line
 * ending.
 */
#include "telemetry/agent/starthttp/init_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "platform/x509/certificate.h"
#include "platform/x509/test_certs.h"
#include "tests/util/log_lines.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using x509::testing::ReadTestCert;

class InitClientTest : public ::testing::Test {
 protected:
  InitClientTest() {
    // InitClient runs before the log file is open: its lines go to
    // standard error, here a file of their own that outlives re-rooted paths.
    log_path_ = t_.root + "/stderr.log";
    // O_APPEND matters because FailureRows truncates this file while it stays open: without it the
    // next write would land at the old offset, after a gap of zero bytes.
    t_.log.SetDestination(
        base::UniqueFd(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)));
  }

  // A working set of files: two CA files, the client certificate and key.
  void WriteGoodFiles() {
    env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
    env::WriteTestFile(t_.paths.cert_dir + "other.pem", ReadTestCert("ca2.pem"));
    env::WriteTestFile(t_.paths.server_cert, ReadTestCert("client.pem"));
    env::WriteTestFile(t_.paths.server_key, ReadTestCert("client.key"));
  }

  // The messages logged so far, without the date and time; each line ends
  // before its line feed.
  std::vector<std::string> Lines() const {
    return telemetry::testing::LogMessages(env::ReadTestFile(log_path_));
  }

  telemetry::testing::TestContext t_;
  std::string log_path_;
  AgentState state_;
};

// Files that hold no certificate, such as a.pem or the key in Z.pem, are announced like the rest
// and don't fail the call. The lines come in byte order of the names, not in the order of writing:
// "." before "Z" before "a".
TEST_F(InitClientTest, BuildsTheClientAndLogsEachStep) {
  WriteGoodFiles();
  env::WriteTestFile(t_.paths.cert_dir + "b.pem", ReadTestCert("ca.pem"));
  env::WriteTestFile(t_.paths.cert_dir + "a.pem", "no certificate");
  env::WriteTestFile(t_.paths.cert_dir + "Z.pem", ReadTestCert("client.key"));
  env::WriteTestFile(t_.paths.cert_dir + ".hidden", ReadTestCert("inter.pem"));

  base::Status s = InitClient(t_.ctx, state_);
  EXPECT_TRUE(s.ok()) << s.ToString();
  const std::string dir = t_.paths.cert_dir;
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Adding file " + dir + ".hidden to caCertPool in agent client ",
                         "Adding file " + dir + "Z.pem to caCertPool in agent client ",
                         "Adding file " + dir + "a.pem to caCertPool in agent client ",
                         "Adding file " + dir + "b.pem to caCertPool in agent client ",
                         "Adding file " + dir + "ca.pem to caCertPool in agent client ",
                         "Adding file " + dir + "other.pem to caCertPool in agent client ",
                         "umxServerDNS agent.example.test",
                         "umx server dns name from cert is agent.example.test",
                     }));
  EXPECT_EQ(state_.umx_server_dns(), "agent.example.test");
  EXPECT_NE(state_.agent_client(), nullptr);
}

// Each row starts from the good files, spoils something and checks how far InitClient got. The
// last two rows still end with a client: a wrong key returns an error along with it, and a
// certificate without a common name is no error at all.
TEST_F(InitClientTest, FailureRows) {
  // A valid certificate in second place doesn't help, since only the first PEM block is looked at.
  const std::string key_then_cert = ReadTestCert("client.key") + ReadTestCert("client.pem");
  struct Case {
    const char* name;
    std::function<void(const telemetry::Paths&)> spoil;
    std::string line;   // the last line logged (a prefix of it)
    std::string error;  // the returned error (a prefix of it)
    std::string dns;    // umxServerDNS afterwards
    bool client;        // whether a client exists afterwards
    bool final_line;    // "umx server dns name from cert is" logged
  } cases[] = {
      {"missing certificate directory",
       [](const telemetry::Paths& p) { std::filesystem::remove_all(p.cert_dir); },
       "Error while reading directory {DIR} open {DIR}: no such file or directory ",
       "open {DIR}: no such file or directory", "", false, false},
      {"subdirectory in the certificate directory",
       [](const telemetry::Paths& p) { std::filesystem::create_directories(p.cert_dir + "m.d"); },
       "Error while reading file {DIR}m.d with error read {DIR}m.d: is a directory",
       "read {DIR}m.d: is a directory", "", false, false},
      {"missing server certificate",
       [](const telemetry::Paths& p) { std::filesystem::remove(p.server_cert); },
       "Error while reading servercert file, err : open {CERT}: no such file or directory",
       "open {CERT}: no such file or directory", "", false, false},
      {"no PEM block in the server certificate",
       [](const telemetry::Paths& p) { env::WriteTestFile(p.server_cert, "garbage"); },
       "Error while parsing client cert " + std::string(x509::kNoPemDataText),
       std::string(x509::kNoPemDataText), "", false, false},
      {"first PEM block is not a certificate",
       [&](const telemetry::Paths& p) { env::WriteTestFile(p.server_cert, key_then_cert); },
       "Error while parsing client cert x509: malformed certificate", "x509: malformed certificate",
       "", false, false},
      {"missing key", [](const telemetry::Paths& p) { std::filesystem::remove(p.server_key); },
       "Error while reading serverkey file, err : open {KEY}: no such file or directory",
       "open {KEY}: no such file or directory", "agent.example.test", false, false},
      {"key of another certificate",
       [](const telemetry::Paths& p) {
         // A readable key that belongs elsewhere, so both reads succeed and only the pairing
         // fails; that error isn't logged, which leaves the final name line as the last.
         env::WriteTestFile(p.server_key, ReadTestCert("server_name.key"));
       },
       "umx server dns name from cert is agent.example.test",
       "tls: private key does not match public key", "agent.example.test", true, true},
      {"certificate without a common name",
       [](const telemetry::Paths& p) {
         env::WriteTestFile(p.server_cert, ReadTestCert("no_cn.pem"));
         env::WriteTestFile(p.server_key, ReadTestCert("no_cn.key"));
       },
       "umx server dns name from cert is ", "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::TempDir root;
    telemetry::Paths paths = telemetry::Paths::RootedAt(root.path());
    // InitClient reads ctx.paths while WriteGoodFiles writes through t_.paths, so both must point
    // at this row's root.
    t_.ctx.paths = paths;
    t_.paths = paths;
    AgentState state;
    WriteGoodFiles();
    c.spoil(paths);
    std::filesystem::resize_file(log_path_, 0);

    auto subst = [&paths](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{DIR}", paths.cert_dir},
                              {"{CERT}", paths.server_cert},
                              {"{KEY}", paths.server_key}}) {
        // Loops because a text can hold a placeholder twice, as the first row's {DIR} does; it
        // ends as long as the path put in doesn't contain the placeholder.
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };
    base::Status s = InitClient(t_.ctx, state);
    std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    const std::string want_line = subst(c.line);
    EXPECT_EQ(lines.back().substr(0, want_line.size()), want_line) << lines.back();
    const std::string want_error = subst(c.error);
    EXPECT_EQ(s.message().substr(0, want_error.size()), want_error) << s.message();
    // An empty expected error would match any message as a prefix, so success is checked here as
    // well.
    EXPECT_EQ(s.ok(), want_error.empty());
    EXPECT_EQ(state.umx_server_dns(), c.dns);
    EXPECT_EQ(state.agent_client() != nullptr, c.client);
    bool final_line = false;
    bool dns_line = false;
    for (const std::string& l : lines) {
      final_line |= l.rfind("umx server dns name from cert is ", 0) == 0;
      dns_line |= l.rfind("umxServerDNS ", 0) == 0;
    }
    EXPECT_EQ(final_line, c.final_line);
    // The line is due even when the name is empty: the row without a common name has an empty dns
    // but a client, and the missing-key row a name but no client.
    EXPECT_EQ(dns_line, !c.dns.empty() || c.client);
  }
}

// Compares the file's raw end, because Lines() drops line feeds. InitClient passes this message
// with its own line feed, and a second one would break the match.
TEST_F(InitClientTest, ParseErrorLineEndsWithOneLineFeed) {
  WriteGoodFiles();
  env::WriteTestFile(t_.paths.server_cert, "garbage");
  EXPECT_FALSE(InitClient(t_.ctx, state_).ok());
  std::string all = env::ReadTestFile(log_path_);
  const std::string tail =
      "Error while parsing client cert " + std::string(x509::kNoPemDataText) + "\n";
  // Stops before the subtraction below, which would wrap around if the log were shorter than the
  // tail.
  ASSERT_GE(all.size(), tail.size());
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

}  // namespace
}  // namespace agent
