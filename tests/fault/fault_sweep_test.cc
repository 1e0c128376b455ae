// The fault sweep: each flow runs once clean to count its file operations,
// then once for each operation failing with each error in turn. After
// every run no data file is lost or changed, the written files are whole,
// the failure is in the log with its reason (unless the flow absorbed it),
// the flow succeeds once the fault is lifted, and the next start of the
// agent delivers every data file.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/base/str_util.h"
#include "tests/fault/flows.h"

namespace fault {
namespace {

struct Error {
  int number;
  const char* name;
};
constexpr Error kErrors[] = {
    {EIO, "EIO"}, {ENOSPC, "ENOSPC"}, {EACCES, "EACCES"}, {ENOENT, "ENOENT"}, {EINTR, "EINTR"},
};

// What is wrong after the flow met the fault of `error` (`hit`: it came);
// `failed` is what the flow itself reported. The failure must be in the log
// with its reason when the flow failed or ended elsewhere than it does
// without the fault. "Not found" means gone to the agent (a file another
// collection took, a folder already emptied), which needs no line.
Problems CheckAfterFault(World& w, const CleanRun& clean, const Error& error,
                         const std::string& failed, bool hit) {
  Problems problems;
  if (!hit) problems.push_back("the fault never came");
  for (Problems found : {CheckDataFiles(w), CheckWrittenFiles(w)}) {
    problems.insert(problems.end(), found.begin(), found.end());
  }
  const bool absorbed = failed.empty() && w.Snapshot() == clean.end;
  if (error.number != ENOENT && !absorbed &&
      w.LogAndStandardError().find(base::ErrnoText(error.number)) == std::string::npos) {
    problems.push_back(base::StrCat("the failure is not in the log with its reason (",
                                    base::ErrnoText(error.number), ")"));
  }
  return problems;
}

class FaultSweep : public ::testing::TestWithParam<Flow> {};

TEST_P(FaultSweep, EachFileOperationFailsInTurn) {
  const Flow& flow = GetParam();
  const CleanRun clean = RunClean(flow);
  ASSERT_EQ(clean.result, "");
  ASSERT_TRUE(clean.problems.empty()) << ::testing::PrintToString(clean.problems);
  ASSERT_FALSE(clean.trace.empty());
  for (const Error& error : kErrors) {
    for (size_t n = 1; n <= clean.trace.size(); ++n) {
      std::unique_ptr<World> w = Prepare(flow);
      w->env().SetFault({std::nullopt, n, error.number, false});
      const std::string failed = RunFlow(flow, *w);
      const bool hit = w->env().fault_hit();
      w->env().ClearFault();
      Problems problems = CheckAfterFault(*w, clean, error, failed, hit);
      if (std::string again = RunFlow(flow, *w); !again.empty()) {
        problems.push_back("once the fault is lifted: " + again);
      }
      for (std::string& p : SweepUp(*w)) problems.push_back("at the next start: " + p);
      if (!problems.empty()) {
        ADD_FAILURE() << flow.name << ": file operation " << n << " of " << clean.trace.size()
                      << " (" << clean.trace[n - 1] << ") failing with " << error.name
                      << "; the flow said \"" << failed << "\":\n  "
                      << ::testing::PrintToString(problems);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultSweep, ::testing::ValuesIn(Flows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fault
