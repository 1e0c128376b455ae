#ifndef TESTS_UTIL_TEST_CONTEXT_H_
#define TESTS_UTIL_TEST_CONTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/env/test_env.h"
#include "platform/log/logger.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "telemetry/common/timing.h"

namespace telemetry::testing {

// Creates the directories of every file in `paths` (not the files), and
// the parent of the runtime directory, as the system has /run.
void MakeParentDirs(const Paths& paths);

// Every entry below `dir` (none when it is missing), relative, sorted.
std::vector<std::string> Tree(const std::string& dir);

// What the agent's tests start from: the agent's fixed paths below a root
// directory, the test seam (fake clock, instant sleeps, scripted programs),
// a log whose lines carry the fake clock's time, a work pool of its own, and
// the context that lends them to the code under test. Neither the paths' directories nor the log
// file exist until the test asks (MakeDirs, OpenLog); until OpenLog the log
// has no destination and drops its lines.
struct TestContext {
  // Below `root`, which the caller owns, or (empty) a new temporary
  // directory, removed with all it holds at the end; a pool of at most
  // `work_threads` threads.
  explicit TestContext(const std::string& root = "", int work_threads = kWorkThreads);
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // Creates the directories of every path (MakeParentDirs).
  void MakeDirs() const;
  // Makes paths.log_file (created, with its directory, and appended to) the
  // log's destination.
  void OpenLog();
  // The log file's text, and its messages (LogMessages in log_lines.h).
  std::string LogText() const;
  std::vector<std::string> LogMessages() const;

  std::unique_ptr<env::TempDir> own_dir;  // null when the root is the caller's
  std::string root;
  env::TestEnv env;
  Paths paths;
  logging::Logger log;
  Metrics metrics;
  // Ends (running what is queued) before the seam and the log go.
  tasks::Pool pool;
  Context ctx;
};

}  // namespace telemetry::testing

#endif  // TESTS_UTIL_TEST_CONTEXT_H_
