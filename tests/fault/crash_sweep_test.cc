// The crash sweep: each flow runs in a child process that SIGKILLs itself
// just before one of its file operations, each in turn (and once running
// to its end). The files it leaves hold nothing torn: no data file is lost
// and the configuration is whole. Then the next start of the agent (start-
// up with its recovery of staged files, and a collection) delivers every
// data file at least once and leaves nothing behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/str_util.h"
#include "tests/fault/flows.h"

namespace fault {
namespace {

using namespace std::chrono_literals;

// Far more than any flow takes: a child still running then has hung.
constexpr auto kChildLimit = 30s;

// Runs the flow in a child process killed at file operation `kill_at` (0:
// never); returns its wait status, or -1 when it hung (it is killed then).
int RunInChild(const Flow& flow, World& w, size_t kill_at) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    w.env().SetFault({std::nullopt, kill_at, 0, true});
    RunFlow(flow, w);
    ::_exit(0);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return status;
}

class CrashSweep : public ::testing::TestWithParam<Flow> {};

TEST_P(CrashSweep, KilledAtEachFileOperationInTurn) {
  const Flow& flow = GetParam();
  const CleanRun clean = RunClean(flow);
  ASSERT_EQ(clean.result, "");
  ASSERT_TRUE(clean.problems.empty()) << ::testing::PrintToString(clean.problems);
  // One past the last operation: the child runs to its end.
  for (size_t n = 1; n <= clean.trace.size() + 1; ++n) {
    const bool killed = n <= clean.trace.size();
    std::unique_ptr<World> w = Prepare(flow);
    const int status = RunInChild(flow, *w, killed ? n : 0);
    Problems problems;
    if (status == -1) {
      problems.push_back("the child hung");
    } else if (killed ? !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                      : !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      problems.push_back(base::StrCat("the child ended with wait status ", status));
    }
    for (Problems found : {CheckDataFiles(*w), CheckWrittenFiles(*w, killed)}) {
      problems.insert(problems.end(), found.begin(), found.end());
    }
    for (std::string& p : SweepUp(*w)) problems.push_back("at the next start: " + p);
    if (!problems.empty()) {
      ADD_FAILURE() << flow.name << ": killed "
                    << (killed ? base::StrCat("before file operation ", n, " of ",
                                              clean.trace.size(), " (", clean.trace[n - 1], ")")
                               : std::string("after its last file operation"))
                    << ":\n  " << ::testing::PrintToString(problems);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, CrashSweep, ::testing::ValuesIn(Flows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fault
