#ifndef BENCHMARKS_BENCH_AGENT_H_
#define BENCHMARKS_BENCH_AGENT_H_

// The agent's side of a benchmark that runs the agent's endpoint in a child
// process of its own (the benchmark program started again with an option).

#include <string>

#include "platform/log/logger.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "telemetry/common/timing.h"

namespace bench {

// The real environment, the agent's paths below `root`, a log that goes to
// the agent's log file (each call opens it again), the heap set up and the
// agent's work pool, as at the agent's start-up.
class AgentContext {
 public:
  explicit AgentContext(const std::string& root);
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  const telemetry::Context& ctx() const { return ctx_; }

 private:
  telemetry::Paths paths_;
  logging::Logger log_;
  telemetry::Metrics metrics_;
  tasks::Pool pool_;
  telemetry::Context ctx_;
};

// Serves `methods` through the agent's endpoint on a free loopback port,
// prints "listening <port>" on standard output once it listens, and stops
// when standard input closes (the parent has gone). Returns the process's
// exit status: 1 when the endpoint could not listen.
int ServeUntilInputCloses(const telemetry::Context& ctx, agent::HandlerMethods& methods);

// This program's own path, to start it again as a child; exits on failure.
std::string SelfPath();

}  // namespace bench

#endif  // BENCHMARKS_BENCH_AGENT_H_
