#ifndef TESTS_UTIL_TEST_CONTEXT_H_
#define TESTS_UTIL_TEST_CONTEXT_H_

#include "telemetry/shared/paths.h"

namespace telemetry::testing {

// Creates the directories of every file in `paths` (not the files).
void MakeParentDirs(const Paths& paths);

}  // namespace telemetry::testing

#endif  // TESTS_UTIL_TEST_CONTEXT_H_
