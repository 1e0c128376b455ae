#ifndef TELEMETRY_DOLV_DISCOVER_CREDENTIAL_TOOL_H_
#define TELEMETRY_DOLV_DISCOVER_CREDENTIAL_TOOL_H_

#include <string>

#include "platform/base/status.h"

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
// Logs nothing. Waits for the tool without a time limit.
[[nodiscard]] UserNamePwd GetUserNamePwd(const telemetry::Context& ctx);

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DISCOVER_CREDENTIAL_TOOL_H_
