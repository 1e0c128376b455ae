#ifndef TELEMETRY_AGENT_STARTHTTP_REGISTRATION_H_
#define TELEMETRY_AGENT_STARTHTTP_REGISTRATION_H_

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"

namespace agent {

// The registration request, sent as compact JSON {"name","host","guid"}.
struct RegisterAgentReq {
  std::string Name;  // the server's name (GetServerName); "" when unreadable
  std::string Host;  // umxServerDNS ":" agent port
  std::string GUID;  // serverGUID
};

// The telemetry server's answer: {"opt-in": <string or null>}.
struct RegisterAgentResp {
  std::string OptIn;
};

// The request body: {"name":...,"host":...,"guid":...} with no blanks and no
// final line feed; strings escaped as the rest of the system writes them
// (<, >, &, U+2028, U+2029 as \u escapes, invalid UTF-8 as \ufffd).
std::string EncodeRegisterAgentReq(const RegisterAgentReq& req);

// Decodes an answer body: exactly one JSON value, an object (its "opt-in"
// member matched in any letter case, a string or null; other members
// ignored) or null. Anything else fails with the decoder's error.
base::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body);

// The path every registration is POSTed to.
inline constexpr std::string_view kRegisterPath = "/api/v1/telemetry/register";

// What one call of RegisterWithTelemetryServer came to.
struct RegistrationResult {
  base::Status status;   // OK when registered; else why not
  std::string opt_in;    // the answer's opt-in as sent; "" on every failure
  int attempts = 0;      // requests made (retries included); 0 when none could be
  long last_status = 0;  // the status code of the last answer; 0 when none came
};

// An attempt that is tried again after the wait: its number (1 for the
// first), the status code of its answer (503 or 504), or, without an
// answer (0), why sending failed.
struct RegistrationRetry {
  int attempt = 0;
  long status = 0;
  std::string error;
};
using OnRegistrationRetry = std::function<void(const RegistrationRetry&)>;

// Registers this server with the telemetry server at `telemetry_server_addr`
// (host:port) over state.agent_client: POSTs the request for
// "https://<addr>/api/v1/telemetry/register" with "Content-Type:
// application/json", retrying after a 10-second wait (ctx.env->SleepFor)
// when sending fails while the retry count is 3 or less, and on 503/504
// while it is 5 or less; one count serves both. Answers below 300 or from
// 600 up are decoded; all others are failures. Logs the outcome's line and
// nothing for a retry: `on_retry` (when set) hears of each retry before its
// wait, so that operators can see it elsewhere. Without a client (InitClient
// failed) or with an address no URL can be formed from, it fails at once.
//
// Reads the server's name once per call. Keeps no state; several calls may
// run at once from different threads.
RegistrationResult RegisterWithTelemetryServer(const telemetry::Context& ctx,
                                               const AgentState& state,
                                               std::string_view telemetry_server_addr,
                                               std::string_view agent_port,
                                               const OnRegistrationRetry& on_retry = {});

}  // namespace agent

#endif  // TELEMETRY_AGENT_STARTHTTP_REGISTRATION_H_
