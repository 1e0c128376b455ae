/*
 * Checks the logger's line form, escaping, destination swaps and batching by logging to real files
 * in a temporary directory and comparing what they hold. The fixture pins the time zone and gives
 * the logger a clock that reads env_, so expected lines carry literal times and a test moves time
 * with SetNow. Most files are compared whole, which also catches extra, lost or reordered lines.
 */
#include "platform/log/logger.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/test_env.h"

namespace logging {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // Line prefixes are in local time, so the zone has to be fixed before a line is logged; tzset
  // makes the C library take up the new value.
  void SetUp() override { setenv("TZ", "UTC", 1), tzset(); }
  // O_APPEND puts each write at the file's current end. Without it, handles opened on the same
  // file during a swap would each write at their own offset and overwrite one another.
  base::UniqueFd Open(const std::string& path) {
    return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  }
  env::TempDir dir_;
  env::TestEnv env_;
  // Declared after env_, which its clock reads: members are destroyed in reverse order, so the
  // clock's source outlives the logger.
  Logger log_{[this] { return env_.Now(); }};
};

TEST_F(LoggerTest, LineFormAddsLineFeedOnlyWhenMissing) {
  std::string path = dir_.path() + "/a.log";
  log_.SetDestination(Open(path));
  log_.Log("Agent started Successfully");
  log_.Log("umxServerDNS host\n");
  log_.Log("");
  EXPECT_EQ(env::ReadTestFile(path),
            "2024/03/01 12:00:00 Agent started Successfully\n"
            "2024/03/01 12:00:00 umxServerDNS host\n"
            "2024/03/01 12:00:00 \n");
}

TEST_F(LoggerTest, ControlCharactersFromOutsideCannotMakeALineOfTheirOwn) {
  std::string path = dir_.path() + "/esc.log";
  log_.SetDestination(Open(path));
  // `line` is what must follow the prefix. Only one final line feed counts as the line's end, so
  // of two the first is escaped. The bytes C2 9B encode U+009B, a C1 control; C2 A0 and C3 A9 lie
  // beyond that range and are copied. The explicit length 7 keeps the zero byte inside its string.
  const struct {
    std::string message;
    std::string line;
  } kCases[] = {
      {"Json file /d/x\n2026/12/17 13:00:00 Cannot register to telemetry server. Exiting.",
       "Json file /d/x\\n2026/12/17 13:00:00 Cannot register to telemetry server. Exiting."},
      {"a\r\tb\x1b[31mc\x7f", "a\\r\\tb\\x1b[31mc\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"c1 \xc2\x9b"
       "2J, not c1 \xc2\xa0 \xc3\xa9",
       "c1 \\u009b2J, not c1 \xc2\xa0 \xc3\xa9"},
      {"ends in two\n\n", "ends in two\\n"},
      {"back\\slash and \\n stay", "back\\slash and \\n stay"},
  };
  for (const auto& c : kCases) log_.Log(c.message);
  std::string want;
  for (const auto& c : kCases) want += "2024/03/01 12:00:00 " + c.line + "\n";
  EXPECT_EQ(env::ReadTestFile(path), want);
}

TEST_F(LoggerTest, SwapKeepsEveryLineOfConcurrentWriters) {
  std::string path = dir_.path() + "/b.log";
  log_.SetDestination(Open(path));
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log_.Log("thread " + std::to_string(t) + " line " + std::string(100, 'x'));
    });
  }
  // Swap destinations (same file, new handles) while the writers run.
  for (int i = 0; i < 200; ++i) log_.SetDestination(Open(path));
  for (auto& th : threads) th.join();
  std::istringstream in(env::ReadTestFile(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Thread numbers have one digit, so every line is 34 + 100 = 134 bytes. Mixed or torn lines
    // would break the length, lost ones the count below.
    ASSERT_EQ(line.size(), std::string("2024/03/01 12:00:00 thread 0 line ").size() + 100) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, NoDestinationDropsLines) {
  std::string path = dir_.path() + "/c.log";
  log_.SetDestination(base::UniqueFd());
  log_.Log("dropped");
  log_.SetDestination(Open(path));
  log_.Log("kept");
  EXPECT_EQ(env::ReadTestFile(path), "2024/03/01 12:00:00 kept\n");
}

// A batch writes its thread's lines later and together: every line, in its
// order, each with the time it was logged. Other threads' lines and other
// loggers are not held back, and a batch that grows large is written as it
// goes.
TEST_F(LoggerTest, BatchKeepsEveryLineWithItsOwnTime) {
  const std::string path = dir_.path() + "/f.log";
  const std::string other_path = dir_.path() + "/g.log";
  log_.SetDestination(Open(path));
  Logger other([this] { return env_.Now(); });
  other.SetDestination(Open(other_path));
  const auto start = env_.Now();
  {
    Logger::Batch batch(log_);
    log_.Log("Json file /spool/a.json");
    env_.SetNow(start + std::chrono::seconds(1));
    log_.Log("Json file /spool/b.json\n");
    other.Log("another logger");
    // This thread has no batch, so its line goes out directly. The join makes sure it is in the
    // file before the checks below.
    std::thread([&] { log_.Log("another thread"); }).join();
    {
      // The innermost batch of this thread belongs to `other`, so the line for log_ has to find
      // the batch further out.
      Logger::Batch inner(other);  // gathers for `other` only
      log_.Log("still gathered");
    }
    EXPECT_EQ(env::ReadTestFile(path), "2024/03/01 12:00:01 another thread\n");
    EXPECT_EQ(env::ReadTestFile(other_path), "2024/03/01 12:00:01 another logger\n");
  }
  // The gathered lines follow the other thread's line although the first of them carries an
  // earlier time: file order is write order.
  EXPECT_EQ(env::ReadTestFile(path),
            "2024/03/01 12:00:01 another thread\n"
            "2024/03/01 12:00:00 Json file /spool/a.json\n"
            "2024/03/01 12:00:01 Json file /spool/b.json\n"
            "2024/03/01 12:00:01 still gathered\n");

  const std::string big_path = dir_.path() + "/h.log";
  log_.SetDestination(Open(big_path));
  std::string expected;
  {
    Logger::Batch batch(log_);
    // These lines come to 129890 bytes, well past the 64 KiB allowed below, so the batch must
    // write before it ends. The huge line alone is larger than that allowance too.
    for (int i = 0; i < 1000; ++i) {
      const std::string message = "line " + std::to_string(i) + " " + std::string(100, 'x');
      log_.Log(message);
      expected += "2024/03/01 12:00:01 " + message + "\n";
    }
    const std::string huge(100 << 10, 'y');
    log_.Log(huge);
    expected += "2024/03/01 12:00:01 " + huge + "\n";
    log_.Log("last");
    expected += "2024/03/01 12:00:01 last\n";
    // Written as it went: all but what came after the last full batch.
    const std::string so_far = env::ReadTestFile(big_path);
    // Less than 64 KiB may still be held back: of 232336 bytes, more than 166800 must be in the
    // file by now.
    EXPECT_GT(so_far.size(), expected.size() - (64 << 10));
    EXPECT_EQ(so_far, expected.substr(0, so_far.size()));
  }
  EXPECT_EQ(env::ReadTestFile(big_path), expected);
}

TEST(RecordFormTest, PrintsGoValueForms) {
  EXPECT_EQ(PlusV({{"OptIn", "no"}, {"GUID", ""}}), "{OptIn:no GUID:}");
  EXPECT_EQ(V({"yes"}), "{yes}");
}

}  // namespace
}  // namespace logging
