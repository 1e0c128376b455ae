#ifndef TOOLS_CHECK_H_
#define TOOLS_CHECK_H_

// telemetry-agent-ctl check: every precondition of the agent's start-up,
// tested with the agent's own code so that each line says what the agent
// would see, and without side effects: nothing is created or written, no
// registration is sent (the telemetry server gets a TLS handshake only).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "telemetry/common/paths.h"
#include "telemetry/common/timing.h"
#include "telemetry/dolv/dolv/connection.h"

namespace env {
class Env;
}

namespace ctl {

struct CheckLine {
  enum class Verdict { kOk, kFail, kSkipped };
  std::string name;  // "log folder", "certificate", ...
  Verdict verdict = Verdict::kFail;
  std::string detail;  // what was found, or why it fails or was not tried
};

struct CheckOptions {
  telemetry::Paths paths = telemetry::Paths::Production();
  // The credential tool must answer within this; it is stopped then.
  std::chrono::milliseconds credential_tool_limit = telemetry::kCredentialToolLimit;
  // The directory connection's limits, as the agent has them.
  dolv::DirectoryLimits directory_limits;
  // Connecting to the telemetry server and the handshake.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(60)};
  // How long the telemetry server's verdict on the client certificate is
  // awaited after the handshake (TLS 1.3).
  std::chrono::milliseconds verdict_wait{std::chrono::seconds(2)};
};

// Bounds every wait of the checks for something outside this host's files
// (the credential tool, connecting to the directory and each of its
// answers, the telemetry server's handshake and verdict) by `limit`, for
// -t: the agent's own limits stay where they are shorter.
void BoundWaits(std::chrono::milliseconds limit, CheckOptions* options);

// Runs the checks in start-up order and hands each line to `emit` as soon
// as it is known. `env` reads the files, runs the credential tool and
// gives the time against which certificates are judged. Returns every line.
std::vector<CheckLine> RunChecks(env::Env& env, const CheckOptions& options,
                                 const std::function<void(const CheckLine&)>& emit);

// "name: ok: detail", "name: FAIL: detail" or "name: skipped: detail".
std::string FormatCheckLine(const CheckLine& line);

}  // namespace ctl

#endif  // TOOLS_CHECK_H_
