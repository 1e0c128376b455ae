#ifndef TESTS_FAULT_FLOWS_H_
#define TESTS_FAULT_FLOWS_H_

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fault/world.h"

namespace fault {

// One thing the agent does with its files, run against a World. The sweeps
// run it once clean to count its file operations, then once for each of
// them failing (or the process dying there).
struct Flow {
  std::string name;
  // What the flow needs beyond the common world; may be empty.
  std::function<void(World&)> setup;
  // Runs it once; "" when it did all its work, else what went wrong. Run
  // again once the fault is lifted, it must succeed.
  std::function<std::string(World&)> run;
};

// For test names and failures.
void PrintTo(const Flow& flow, std::ostream* os);

// The flows: a collection delivered and not delivered, start-up recovery
// of staged files, the opt-in change, a whole start-up (instance lock,
// log, GUID made and stored, status file, opt-in from registration), the
// port update, a status file write and the log re-open.
const std::vector<Flow>& Flows();

// A fresh world with the flow's set-up done.
std::unique_ptr<World> Prepare(const Flow& flow);
// Runs the flow once in `w`, standard error captured; what run gave.
std::string RunFlow(const Flow& flow, World& w);

// What a flow does without faults.
struct CleanRun {
  std::string result;                      // "" when it did all its work
  std::vector<std::string> trace;          // its file operations, in order
  std::map<std::string, std::string> end;  // World::Snapshot afterwards
  Problems problems;                       // the checks after it, and after SweepUp
};
CleanRun RunClean(const Flow& flow);

}  // namespace fault

#endif  // TESTS_FAULT_FLOWS_H_
