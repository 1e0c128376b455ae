/*
 * Checks how the two credential tool runs turn into a user name, a password and a status. The
 * first fixture replaces the program runner with scripted results, which also records the
 * arguments and time limits it was given; the derived one runs real shell scripts through the real
 * runner. Both compare one flattened text per outcome, so a value that should have stayed empty
 * shows up as a mismatch. The log must be empty when a test ends, so the tests that expect a log
 * line check it and then truncate the file.
 */
#include "telemetry/dolv/discover/credential_tool.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "tests/util/test_context.h"

namespace dolv {
namespace {

using Calls = std::vector<std::string>;

// "user=<u> password=<p> <status>".
std::string Describe(const UserNamePwd& c) {
  // Control characters go in unescaped, so a kept "\r" or "\n" must also stand in the expected
  // text.
  return "user=" + c.user_name + " password=" + c.password + " " + c.status.ToString();
}

// The third member, timed_out, keeps its default here; the time limit cases build their results in
// full instead.
env::ProgramResult Printed(std::string output, int exit_status = 0) {
  return env::ProgramResult{exit_status, std::move(output)};
}

class CredentialToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.MakeDirs();
    t_.OpenLog();
  }
  // Runs for the derived fixture's tests too, so each failure path that writes no log line is
  // checked without a line of its own.
  void TearDown() override { EXPECT_EQ(t_.LogText(), "") << "nothing is logged"; }

  telemetry::testing::TestContext t_;
};

// One scripted pair of runs and what must come of it. want_calls holds the expected arguments in
// order, which is how a case shows that the second run was skipped.
struct ToolCase {
  const char* what;
  base::Result<env::ProgramResult> username;
  base::Result<env::ProgramResult> password;  // not scripted when absent from want_calls
  std::string want;
  Calls want_calls;
};

TEST_F(CredentialToolTest, RunsTheToolAndCleansItsOutput) {
  // Stands for a run that never started: a failed Result, unlike a non-zero exit status, which
  // arrives inside a successful one.
  const base::Status not_started = base::Status::Error("fork/exec /tool: permission denied");
  const ToolCase cases[] = {
      {"user name and password",
       Printed("cn=admin,o=acme\n"),
       Printed("pa\tss\r\n"),
       "user=cn=admin,o=acme password=pass\r OK",
       {"username", "password"}},
      {"line feeds and tabs go everywhere, blanks stay",
       Printed("\tcn=ad\nmin, o=acme \n\n"),
       Printed(" s\ne\tc\t \n"),
       "user=cn=admin, o=acme  password= sec  OK",
       {"username", "password"}},
      {"no user name: the tool runs once",
       Printed(""),
       Printed("never"),
       "user= password= OK",
       {"username"}},
      {"a line feed is output: cleaned to empty, both runs",
       Printed("\n"),
       Printed("secret\n"),
       "user= password=secret OK",
       {"username", "password"}},
      {"user name run fails",
       Printed("cn=admin\n", 3),
       Printed("never"),
       "user= password= exit status 3",
       {"username"}},
      {"user name run killed",
       Printed("", 128 + 9),
       Printed("never"),
       "user= password= exit status 137",
       {"username"}},
      {"tool can't start",
       not_started,
       Printed("never"),
       "user= password= fork/exec /tool: permission denied",
       {"username"}},
      {"password run fails: user name as printed",
       Printed("cn=admin\t\n"),
       Printed("secret\n", 1),
       "user=cn=admin\t\n password= exit status 1",
       {"username", "password"}},
      {"password run can't start: user name as printed",
       Printed("cn=admin\n"),
       not_started,
       "user=cn=admin\n password= fork/exec /tool: permission denied",
       {"username", "password"}},
      {"no password: user name as printed",
       Printed("cn=admin\n"),
       Printed(""),
       "user=cn=admin\n password= OK",
       {"username", "password"}},
  };
  for (const ToolCase& c : cases) {
    // A fresh environment per case keeps the recorded calls of one case out of the next.
    env::TestEnv env;
    env.ScriptProgram("username", c.username);
    // Both runs are scripted even when only the first is expected; a wrongly made second call
    // would then show in program_calls().
    env.ScriptProgram("password", c.password);
    // A copy of the context takes the pointer to the loop's local environment, so the fixture's
    // own context never points at a destroyed one.
    telemetry::Context ctx = t_.ctx;
    ctx.env = &env;
    EXPECT_EQ(Describe(GetUserNamePwd(ctx)), c.want) << c.what;
    EXPECT_EQ(env.program_calls(), c.want_calls) << c.what;
    // The call passes no limit, so each run made must have received the default of 60 seconds: two
    // entries for two calls, one for one.
    EXPECT_EQ(env.program_limits(),
              std::vector<std::chrono::nanoseconds>(c.want_calls.size(), std::chrono::seconds(60)))
        << c.what;
  }
}

// The scripted results carry timed_out as true together with exit status 137 and some output. The
// expected error names the time limit, not the exit status, because the timeout is looked at
// first.
TEST_F(CredentialToolTest, RunKilledAtItsTimeLimitFailsWithALogLine) {
  const std::string tool = t_.paths.credential_tool;
  struct Case {
    const char* what;
    base::Result<env::ProgramResult> username;
    base::Result<env::ProgramResult> password;
    std::string want;
    Calls want_calls;
  } cases[] = {
      {"user name run",
       env::ProgramResult{137, "cn=adm", true},
       Printed("never"),
       "user= password= " + tool + " username did not finish within 60s, killed",
       {"username"}},
      // What the run printed before the kill may be the password: it shows nowhere.
      {"password run",
       Printed("cn=admin\n"),
       env::ProgramResult{137, "s3cr", true},
       "user=cn=admin\n password= " + tool + " password did not finish within 60s, killed",
       {"username", "password"}},
  };
  for (const Case& c : cases) {
    env::TestEnv env;
    env.ScriptProgram("username", c.username);
    env.ScriptProgram("password", c.password);
    telemetry::Context ctx = t_.ctx;
    ctx.env = &env;
    EXPECT_EQ(Describe(GetUserNamePwd(ctx)), c.want) << c.what;
    EXPECT_EQ(env.program_calls(), c.want_calls) << c.what;
    // The expected log line is cut out of the expected text: from the tool's path to the end is
    // the status message, and the log puts "Credential tool " in front of it.
    EXPECT_EQ(t_.LogMessages(),
              std::vector<std::string>{"Credential tool " + c.want.substr(c.want.find(tool))})
        << c.what;
    // Without this the next case would find two messages, and TearDown would fail after the last
    // one.
    std::filesystem::resize_file(t_.paths.log_file, 0);
  }
}

// The real program runner with small shell scripts as the tool.
class RealCredentialToolTest : public CredentialToolTest {
 protected:
  void SetUp() override {
    CredentialToolTest::SetUp();
    t_.ctx.env = &env::RealEnv();
  }
  void WriteTool(std::string_view script, mode_t mode = 0755) {
    env::WriteTestFile(t_.paths.credential_tool, script, mode);
  }
};

// The script's cat echoes its input, which has no line feed of its own. The tab and line feed in
// the password output are removed and the carriage return stays; the noise on standard error must
// appear in neither value.
TEST_F(RealCredentialToolTest, FeedsDummyReaderAndIgnoresStandardError) {
  // The user name is whatever arrived on standard input.
  WriteTool(
      "#!/bin/sh\n"
      "echo noise >&2\n"
      "case \"$1\" in\n"
      "  username) cat; printf '\\n' ;;\n"
      "  password) printf 's3cr\\tet\\r\\n' ;;\n"
      "  *) exit 9 ;;\n"
      "esac\n");
  EXPECT_EQ(Describe(GetUserNamePwd(t_.ctx)), "user=dummy reader password=s3cret\r OK");
}

// The script writes everything before it reads, so a runner that waited for the exit before
// draining the output would hang here.
TEST_F(RealCredentialToolTest, LargeOutputDoesNotBlock) {
  // About 2 MiB of output, far beyond a pipe's buffer, before reading stdin.
  WriteTool(
      "#!/bin/sh\n"
      "i=0\n"
      "line=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n"
      "big=\"$line$line$line$line$line$line$line$line\"\n"
      "while [ $i -lt 4096 ]; do\n"
      "  printf '%s\\n\\t' \"$big\"\n"
      "  i=$((i+1))\n"
      "done\n"
      "cat >/dev/null\n");
  UserNamePwd creds = GetUserNamePwd(t_.ctx);
  ASSERT_TRUE(creds.status.ok()) << creds.status.ToString();
  // Each of the 4096 rounds prints 8 copies of a 63-character line, 504 characters, plus a line
  // feed and a tab that cleaning removes: 2,064,384 characters remain.
  EXPECT_EQ(creds.user_name.size(), 4096u * 8 * 63);
  EXPECT_EQ(creds.user_name.find_first_of("\n\t"), std::string::npos);
  // The script ignores its argument, so both runs print the same.
  EXPECT_EQ(creds.password, creds.user_name);
}

// The output "partial" of the failed run must be dropped, while the user name keeps its line feed
// because cleaning happens only when both runs succeed.
TEST_F(RealCredentialToolTest, ExitStatusOfPasswordRunIsTheError) {
  WriteTool(
      "#!/bin/sh\n"
      "[ \"$1\" = username ] && { printf 'cn=admin,o=acme\\n'; exit 0; }\n"
      "printf 'partial'\n"
      "exit 1\n");
  EXPECT_EQ(Describe(GetUserNamePwd(t_.ctx)), "user=cn=admin,o=acme\n password= exit status 1");
}

TEST_F(RealCredentialToolTest, ToolThatNeverEndsIsKilledAndTheRunFails) {
  // With exec, sleep takes the shell's place and is itself the process to be killed.
  WriteTool("#!/bin/sh\nexec sleep 1000\n");
  // The short limit replaces the default 60 seconds; the first run's failure ends the call, so it
  // is waited out only once.
  UserNamePwd creds = GetUserNamePwd(t_.ctx, std::chrono::milliseconds(300));
  const std::string what =
      t_.paths.credential_tool + " username did not finish within 300ms, killed";
  EXPECT_EQ(Describe(creds), "user= password= " + what);
  EXPECT_EQ(t_.LogMessages(), std::vector<std::string>{"Credential tool " + what});
  std::filesystem::resize_file(t_.paths.log_file, 0);
}

TEST_F(RealCredentialToolTest, ToolThatCannotStart) {
  const std::string& tool = t_.paths.credential_tool;
  // No script has been written yet, so this first call meets a missing file; the second meets one
  // without execute permission.
  EXPECT_EQ(Describe(GetUserNamePwd(t_.ctx)),
            "user= password= fork/exec " + tool + ": no such file or directory");
  WriteTool("#!/bin/sh\necho cn=admin\n", 0644);  // not executable, not even for root
  EXPECT_EQ(Describe(GetUserNamePwd(t_.ctx)),
            "user= password= fork/exec " + tool + ": permission denied");
}

}  // namespace
}  // namespace dolv
