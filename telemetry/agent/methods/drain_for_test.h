#ifndef TELEMETRY_AGENT_METHODS_DRAIN_FOR_TEST_H_
#define TELEMETRY_AGENT_METHODS_DRAIN_FOR_TEST_H_

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "platform/base/byte_source.h"
#include "platform/base/mutex.h"

namespace agent {

// Reads a source whole, at most `piece` bytes at a time, as a connection
// would, except that this reader, told to wait, waits for the source's
// `ready` (at most 10 s a time: a source that never calls it leaves the
// document short, failing the test instead of hanging it). Tests only.
inline std::string Drain(base::ByteSource& source, size_t piece = 256 * 1024) {
  struct Ready {
    base::Mutex mu;
    base::CondVar cv;
    bool called GUARDED_BY(mu) = false;
  };
  std::string out;
  for (;;) {
    auto ready = std::make_shared<Ready>();
    const base::ByteSource::Piece next = source.Next(piece, [ready] {
      base::MutexLock l(&ready->mu);
      ready->called = true;
      ready->cv.NotifyAll();
    });
    if (!next.bytes.empty()) {
      out.append(next.bytes.data(), std::min(next.bytes.size(), piece));
      continue;
    }
    if (!next.wait) return out;
    base::MutexLock l(&ready->mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready->called) {
      if (!ready->cv.WaitUntil(l, deadline)) return out;
    }
  }
}

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_DRAIN_FOR_TEST_H_
