#ifndef TELEMETRY_AGENT_METHODS_DRAIN_FOR_TEST_H_
#define TELEMETRY_AGENT_METHODS_DRAIN_FOR_TEST_H_

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "telemetry/agent/contract/method_outcome.h"

namespace agent {

// Reads a document source whole, `piece` bytes at a time, as a connection
// would: borrowed when the source lends them (tests).
inline std::string Drain(DocumentStream& source, size_t piece = 256 * 1024) {
  std::string out;
  if (source.lends()) {
    for (;;) {
      const std::span<const char> lent = source.Lend(piece);
      if (lent.empty()) return out;
      EXPECT_LE(lent.size(), piece);
      out.append(lent.data(), lent.size());
    }
  }
  std::string buf(piece, '\0');
  while (size_t n = source.Fill(buf.data(), buf.size())) out.append(buf, 0, n);
  return out;
}

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_DRAIN_FOR_TEST_H_
