// The checks that need no directory or telemetry server; those are tested
// against the world of the end-to-end suite (tests/e2e/tool_e2e_test.cc).
#include "tools/check.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/env/test_env.h"
#include "platform/x509/test_certs.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives the formatted text of the first line called `name`. When there is none, the returned "no
// line NAME" equals no expected text, so the comparison fails and its message tells which check is
// absent.
std::string Line(const std::vector<CheckLine>& lines, const std::string& name) {
  for (const CheckLine& l : lines) {
    if (l.name == name) return FormatCheckLine(l);
  }
  return "no line " + name;
}

// The credential tool runs for real, with the check's time limit; a tool
// that hangs is stopped with what it started.
TEST(CheckTest, CredentialTool) {
  env::TempDir dir;
  CheckOptions options;
  options.paths = telemetry::Paths::RootedAt(dir.path());
  // The "within 1s" in the hanging case's expected text comes from this value. That script sleeps
  // for 30 seconds, far beyond it.
  options.credential_tool_limit = 1s;
  const std::string tool = options.paths.credential_tool;
  // The hanging script writes $$, its shell's process ID, and then turns that same process into
  // sleep through exec. The ID in the file is therefore the one that must be gone afterwards.
  const std::string pid_file = dir.path() + "/tool.pid";
  struct Case {
    const char* name;
    std::string script;
    std::string line;
  } cases[] = {
      {"answers",
       "case $1 in username) echo cn=admin,o=acme;; password) printf 'the-secret\\n';; esac",
       "credential tool: ok: user cn=admin,o=acme, a password (not shown)"},
      {"fails", "exit 3", "credential tool: FAIL: " + tool + ": exit status 3"},
      {"prints no user name", "exit 0",
       "credential tool: FAIL: " + tool + " username printed nothing"},
      {"prints no password", "[ $1 = username ] && echo admin; exit 0",
       "credential tool: FAIL: " + tool + " password printed nothing"},
      {"hangs", "echo $$ > " + pid_file + "; exec sleep 30",
       "credential tool: FAIL: " + tool + " username did not finish within 1s, killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the script at the path the check runs. What is asked for arrives as $1,
    // username or password, which is how one script can answer both.
    env::WriteTestFile(tool, "#!/bin/sh\n" + c.script + "\n", 0755);
    std::string printed;
    std::vector<CheckLine> lines = RunChecks(
        env::RealEnv(), options, [&](const CheckLine& l) { printed += FormatCheckLine(l) + "\n"; });
    EXPECT_EQ(Line(lines, "credential tool"), c.line);
    // Looks at everything handed to `emit`, not at the credential line alone. The first case is
    // the one whose script prints this password.
    EXPECT_THAT(printed, Not(HasSubstr("the-secret")));
    // Without mhx.conf nothing is asked of a directory.
    EXPECT_EQ(Line(lines, "directory"), "directory: skipped: needs mhx.conf and the credentials");
  }
  // The hanging tool was stopped: gone soon, or a zombie until its new
  // parent reaps it.
  const std::string pid = env::ReadTestFile(pid_file);
  // std::stoi throws on an empty text, so the test has to end here when the script never wrote its
  // ID. The newline that echo adds does no harm, as stoi stops at it.
  ASSERT_FALSE(pid.empty());
  const std::string proc_stat = "/proc/" + std::to_string(std::stoi(pid)) + "/stat";
  std::string stat;
  // Polls for about 5 seconds at most (500 times 10 ms). That is well below the script's 30
  // seconds, so a sleep that was not killed still shows up as running.
  for (int i = 0; i < 500; ++i) {
    stat = env::ReadTestFile(proc_stat);
    // The process name stands in parentheses and may itself hold blanks or a ')', so the last ')'
    // is the one to look for. The state letter is two characters further: in "123 (sleep) Z 1"
    // that is Z.
    const size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) break;
    std::this_thread::sleep_for(10ms);
  }
  const size_t paren = stat.rfind(')');
  EXPECT_TRUE(stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z"))
      << stat;
}

// Certificates are judged against the time of the environment.
TEST(CheckTest, CertificateValidityAndKey) {
  env::TempDir dir;
  env::TestEnv env;
  CheckOptions options;
  options.paths = telemetry::Paths::RootedAt(dir.path());
  const std::string cert = options.paths.server_cert;
  // The certificate and its key are written once; between the cases only the clock of the
  // environment moves.
  env::WriteTestFile(cert, x509::testing::ReadTestCert("client.pem"));
  env::WriteTestFile(options.paths.server_key, x509::testing::ReadTestCert("client.key"));
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    std::string line;
  } cases[] = {
      {"valid", std::chrono::system_clock::now(),
       "certificate: ok: CN agent.example.test (the name the agent registers"},
      {"not yet valid", std::chrono::system_clock::from_time_t(946684800),  // 2000-01-01
       "certificate: FAIL: " + cert + " is not valid before "},
      {"expired", std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20),
       "certificate: FAIL: " + cert + " expired on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.SetNow(c.now);
    std::vector<CheckLine> lines = RunChecks(env, options, [](const CheckLine&) {});
    // The line goes on after the expected text, so only its first c.line.size() characters are
    // compared.
    EXPECT_EQ(Line(lines, "certificate").substr(0, c.line.size()), c.line);
    // The key is compared with the certificate whatever the clock says: this line stays ok even in
    // the cases where the certificate fails for its dates.
    EXPECT_EQ(Line(lines, "key"),
              "key: ok: " + options.paths.server_key + " belongs to the certificate");
  }
}

}  // namespace
}  // namespace ctl
