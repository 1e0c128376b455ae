#ifndef BENCHMARKS_JSON_GEN_H_
#define BENCHMARKS_JSON_GEN_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace benchjson {

// A telemetry data file as a service might write it: a JSON object,
// pretty-printed with `indent` blanks per level (0: compact), holding the two members the agent
// checks, a nested host description, a list of metrics with labels, points and summaries, and a
// list of events whose texts hold characters the agent escapes (< > &). Grows by whole metrics
// until it holds at least `target_bytes` (at least one metric). The same seed gives the same bytes.
std::string MakeDataFile(uint64_t seed, size_t target_bytes, int indent = 2);

}  // namespace benchjson

#endif  // BENCHMARKS_JSON_GEN_H_
