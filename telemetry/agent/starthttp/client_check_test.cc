/*
 * Runs CheckClientFiles on real files in a test directory tree, under a fake clock. The fixture
 * lays down a set of files with no fault in it; one test expects the summary line for that set,
 * the other breaks it in one way after another and compares the lines that come back. The expected
 * texts are matched in the order in which the checks run.
 */
#include "telemetry/agent/starthttp/client_check.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "platform/x509/certificate.h"
#include "platform/x509/test_certs.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using x509::testing::ReadTestCert;

// Certificates from make_test_certs.sh are valid from their build for ten
// years; the fake clock is set inside that, or outside on purpose.
class ClientCheckTest : public ::testing::Test {
 protected:
  // Also called by hand in the table test to restore the starting state, so it must be able to run
  // repeatedly in one test. It rewrites the four files and sets the clock to a day after the
  // certificate becomes valid.
  void SetUp() override {
    t_.MakeDirs();
    env::WriteTestFile(t_.paths.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
    // A file without a certificate beside the CA: it must not count as a trusted certificate, yet
    // it does count as a file read.
    env::WriteTestFile(t_.paths.cert_dir + "readme.txt", "no certificate here");
    env::WriteTestFile(t_.paths.server_cert, ReadTestCert("client.pem"));
    env::WriteTestFile(t_.paths.server_key, ReadTestCert("client.key"));
    base::Result<x509::Certificate> cert =
        x509::ParseFirstPemCertificate(ReadTestCert("client.pem"));
    ASSERT_TRUE(cert.ok());
    // Taken from the certificate itself, so the tests keep working when the certificates are built
    // again with other dates.
    not_before_ = cert->NotBefore();
    not_after_ = cert->NotAfter();
    t_.env.SetNow(not_before_ + std::chrono::hours(24));
  }

  telemetry::testing::TestContext t_;
  std::chrono::system_clock::time_point not_before_, not_after_;
};

// MatchesRegex must match the whole line, so extra text at either end fails too. The count is 1
// although the directory holds two files, as readme.txt has no certificate.
TEST_F(ClientCheckTest, GoodFilesGiveOneSummaryLine) {
  std::vector<std::string> lines = CheckClientFiles(t_.ctx);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "Certificate check: this server's certificate .*/servercert.pem \\(CN "
                            "agent.example.test, issued by CN=Agent Test CA, valid from "
                            "[0-9-]+ [0-9:]+ UTC until [0-9-]+ [0-9:]+ UTC\\) and key "
                            ".*/serverkey.pem fit; 1 trusted CA certificates in .*/certs/"));
}

// The number of lines is part of each expectation. A missing certificate gives one line, since the
// check stops there, while a missing common name lets it go on to the key.
TEST_F(ClientCheckTest, EachFaultNamesItsFile) {
  const telemetry::Paths& p = t_.paths;
  struct Case {
    const char* name;
    // Only stored while the table is built; it runs in the loop, after the files have been
    // restored.
    std::function<void()> fault;
    std::vector<std::string> want;  // substrings of the lines, one per line
  } cases[] = {
      {"missing key",
       [&] { ::unlink(p.server_key.c_str()); },
       {"Certificate check: cannot read this server's key: open " + p.server_key +
        ": no such file or directory (no client certificate is offered: the telemetry server "
        "will refuse the registration)"}},
      {"key of another certificate",
       [&] { env::WriteTestFile(p.server_key, ReadTestCert("server_name.key")); },
       {"Certificate check: this server's key " + p.server_key + " does not fit its certificate " +
        p.server_cert + ": tls: private key does not match public key (no client certificate"}},
      {"expired",
       [&] { t_.env.SetNow(not_after_ + std::chrono::seconds(1)); },
       {"Certificate check: this server's certificate " + p.server_cert +
        " has expired (CN agent.example.test, issued by CN=Agent Test CA, valid from "}},
      {"not valid yet",
       [&] { t_.env.SetNow(not_before_ - std::chrono::seconds(1)); },
       {"Certificate check: this server's certificate " + p.server_cert + " is not valid yet ("}},
      {"missing certificate",
       [&] { ::unlink(p.server_cert.c_str()); },
       {"Certificate check: cannot read this server's certificate: open " + p.server_cert +
        ": no such file or directory"}},
      {"certificate file holds a key",
       [&] { env::WriteTestFile(p.server_cert, ReadTestCert("client.key")); },
       {"Certificate check: this server's certificate " + p.server_cert +
        " cannot be parsed: x509: malformed certificate"}},
      {"no CA certificate, no common name",
       [&] {
         ::unlink((p.cert_dir + "ca.pem").c_str());
         // This certificate must be valid at the clock set by SetUp, or a fourth line about its
         // dates would appear. With ca.pem gone only readme.txt is left to read, hence "(1 files)"
         // in the first expected line.
         env::WriteTestFile(p.server_cert, ReadTestCert("no_cn.pem"));
         ::unlink(p.server_key.c_str());
       },
       {"Certificate check: no CA certificate in " + p.cert_dir +
            " (1 files): neither the directory nor the telemetry server will be trusted",
        "Certificate check: this server's certificate " + p.server_cert +
            " has no common name: the directory's name check and the registered host need it",
        "Certificate check: cannot read this server's key: "}},
      {"unreadable CA directory entry",
       [&] { ::mkdir((p.cert_dir + "sub").c_str(), 0755); },
       {"Certificate check: cannot load the trusted CA certificates: read " + p.cert_dir +
        "sub: is a directory (no HTTPS client is built: the registration will fail)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's fault, be it a deleted file, a replaced one or a moved clock. The
    // rmdir after it clears the extra directory, and its failure is ignored because that directory
    // is usually absent.
    SetUp();
    ::rmdir((p.cert_dir + "sub").c_str());
    c.fault();
    std::vector<std::string> lines = CheckClientFiles(t_.ctx);
    // Must come before the loop: it ends the test on a different count, which keeps c.want[i]
    // within range.
    ASSERT_EQ(lines.size(), c.want.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.want[i]));
  }
}

}  // namespace
}  // namespace agent
