#ifndef TELEMETRY_DOLV_DISCOVER_CREDENTIAL_TOOL_H_
#define TELEMETRY_DOLV_DISCOVER_CREDENTIAL_TOOL_H_

#include <chrono>
#include <string>

#include "platform/base/status.h"
#include "telemetry/common/timing.h"

namespace telemetry {
struct Context;
}

namespace dolv {

// The directory credentials from the credential tool. The values may be
// present alongside an error (see GetUserNamePwd).
struct UserNamePwd {
  std::string user_name;  // the DN to bind as
  std::string password;   // never logged, never put into an error text
  base::Status status;
};

// Runs ctx.paths.credential_tool with "username", then with "password",
// each with "dummy reader" on its standard input, and returns what they
// print with every line feed and tab removed (carriage returns and blanks
// stay).
//
// - The "username" run fails to start or exits non-zero: both values empty
//   and that error ("exit status N" for an exit status N).
// - It prints nothing: both values empty, OK; the tool is not run again.
// - The "password" run fails: the user name as printed (not cleaned), an
//   empty password, and that error.
// - It prints nothing: the user name as printed (not cleaned), an empty
//   password, OK.
// - A run that has not ended within `limit` is killed with every process it
//   started, logged as "Credential tool <path> <arg> did not finish within
//   <limit>, killed", and fails like a run that could not start: waiting
//   longer would hold up discovery, and with it the agent's start, for good.
// Logs nothing else.
[[nodiscard]] UserNamePwd GetUserNamePwd(
    const telemetry::Context& ctx,
    std::chrono::milliseconds limit = telemetry::kCredentialToolLimit);

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DISCOVER_CREDENTIAL_TOOL_H_
