/*
 * Sets up an agent inside a benchmark's child process and serves its RPC methods on a background
 * thread while the main thread watches standard input for the parent's exit.
 */
#include "benchmarks/bench_agent.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/env/child_process.h"
#include "platform/env/env.h"
#include "platform/memory/allocator.h"
#include "telemetry/agent/manager/rpc_server.h"

namespace bench {

AgentContext::AgentContext(const std::string& root)
    : paths_(telemetry::Paths::RootedAt(root)),
      log_([] { return env::RealEnv().Now(); }),
      metrics_(env::RealEnv().Now()),
      pool_({.max_threads = telemetry::kWorkThreads,
             .idle_life = std::chrono::duration_cast<std::chrono::milliseconds>(
                 telemetry::kWorkThreadIdleLife)}),
      ctx_{&env::RealEnv(), &log_, paths_, &metrics_, &pool_} {
  // The pool starts no thread before work comes, so the heap is set up
  // before any thread has an arena.
  memory::SetUpAllocator();
  // A failed open is not fatal: construction goes on and the logger keeps the destination it was
  // built with.
  if (base::Result<base::UniqueFd> fd = env::RealEnv().OpenForAppend(paths_.log_file, 0644);
      fd.ok()) {
    log_.SetDestination(std::move(*fd));
  }
}

int ServeUntilInputCloses(const telemetry::Context& ctx, agent::HandlerMethods& methods) {
  agent::RpcServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  agent::RpcEndpoint endpoint(ctx, methods, options);
  const uint16_t port = endpoint.Listen();
  std::thread server;
  // Port 0 from Listen() means failure, so no thread starts, yet "listening 0" is still printed.
  if (port != 0) server = std::thread([&] { endpoint.Serve(); });
  // std::endl flushes, which matters because the parent blocks on this line through a pipe.
  std::cout << "listening " << port << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  endpoint.Stop();
  // The thread uses the local endpoint by reference, so it must end before this function returns.
  if (server.joinable()) server.join();
  return port != 0 ? 0 : 1;
}

std::string SelfPath() {
  std::string path = env::SelfPath();
  if (path.empty()) {
    std::cerr << "readlink /proc/self/exe failed" << std::endl;
    std::exit(2);
  }
  return path;
}

}  // namespace bench
