/*
 * Checks what ParseArgs makes of command lines it accepts. A table runs through the ways to write
 * options and operands and compares the main fields of each Invocation; a second test covers the
 * flags that take no value, which the table has no columns for.
 */
#include "tools/command_line.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace ctl {
namespace {

// One command line and the fields expected from it. Options left out are expected at their
// defaults: the local address, an empty output and a timeout of 0, meaning no limit.
struct ParseCase {
  std::vector<std::string> args;
  std::string address;
  Command command;
  std::string value;
  std::string output;
  int64_t timeout_s;
};

TEST(ParseArgsTest, OptionForms) {
  const ParseCase cases[] = {
      {{"collect"}, "127.0.0.1:65302", Command::kCollect, "", "", 0},
      {{"-a", "agent.example:1", "collect"}, "agent.example:1", Command::kCollect, "", "", 0},
      {{"-a[::1]:65302", "collect"}, "[::1]:65302", Command::kCollect, "", "", 0},
      {{"--address=10.0.0.5:65302", "port", "8001"},
       "10.0.0.5:65302",
       Command::kPort,
       "8001",
       "",
       0},
      {{"collect", "--address", ":7", "-t", "30", "-o", "d.json"},
       ":7",
       Command::kCollect,
       "",
       "d.json",
       30},
      {{"--timeout=5", "collect", "-od.json"},
       "127.0.0.1:65302",
       Command::kCollect,
       "",
       "d.json",
       5},
      {{"opt-in", ""}, "127.0.0.1:65302", Command::kOptIn, "", "", 0},
      {{"opt-in", "--", "-1"}, "127.0.0.1:65302", Command::kOptIn, "-1", "", 0},
      {{"opt-in", "-"}, "127.0.0.1:65302", Command::kOptIn, "-", "", 0},
      {{"opt-in", "<yes & no>"}, "127.0.0.1:65302", Command::kOptIn, "<yes & no>", "", 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Result<Invocation> inv = ParseArgs(c.args);
    // Must stop the test on failure, since the lines below read the Invocation, which a failed
    // result does not hold.
    ASSERT_TRUE(inv.ok()) << inv.status().ToString();
    EXPECT_EQ(inv->action, Invocation::Action::kRun);
    EXPECT_EQ(inv->address, c.address);
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->value, c.value);
    EXPECT_EQ(inv->output, c.output);
    EXPECT_EQ(inv->timeout.count(), c.timeout_s);
  }
}

TEST(ParseArgsTest, Flags) {
  base::Result<Invocation> status = ParseArgs({"status", "--json"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->command, Command::kStatus);
  EXPECT_TRUE(status->json);
  // The flag stands before the command here, so this also shows that it is matched against the
  // command only once all arguments are read.
  base::Result<Invocation> collect = ParseArgs({"--write-through", "collect", "-o", "/dev/tty"});
  ASSERT_TRUE(collect.ok());
  EXPECT_TRUE(collect->write_through);
  EXPECT_EQ(collect->output, "/dev/tty");
  EXPECT_EQ(ParseArgs({"check"})->command, Command::kCheck);
}

}  // namespace
}  // namespace ctl
