#include "telemetry/dolv/discover/credential_tool.h"

#include <utility>

#include "platform/base/duration_text.h"
#include "platform/base/str_util.h"
#include "platform/env/env.h"
#include "telemetry/common/context.h"

namespace dolv {
namespace {

// What the tool gets on its standard input, followed by end of input.
constexpr std::string_view kToolInput = "dummy reader";

// The tool's output for `arg`, or why there is none. A failure's text never
// includes what the tool printed: that may be the password.
base::Result<std::string> RunTool(const telemetry::Context& ctx, const std::string& arg,
                                  std::chrono::milliseconds limit) {
  base::Result<env::ProgramResult> run =
      ctx.env->RunProgram(ctx.paths.credential_tool, arg, kToolInput, limit);
  if (!run.ok()) return run.status();
  if (run->timed_out) {
    const std::string what =
        base::StrCat(ctx.paths.credential_tool, " ", arg, " did not finish within ",
                     base::CompactDurationText(limit), ", killed");
    ctx.Log(base::StrCat("Credential tool ", what));
    return base::Status::Error(what);
  }
  if (run->exit_status != 0)
    return base::Status::Error(base::StrCat("exit status ", run->exit_status));
  return std::move(run->output);
}

// Line feeds and tabs go wherever they stand; all else stays.
std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\t') out.push_back(c);
  }
  return out;
}

}  // namespace

UserNamePwd GetUserNamePwd(const telemetry::Context& ctx, std::chrono::milliseconds limit) {
  UserNamePwd creds;
  base::Result<std::string> user = RunTool(ctx, "username", limit);
  if (!user.ok()) {
    creds.status = user.status();
    return creds;
  }
  if (user->empty()) return creds;

  base::Result<std::string> password = RunTool(ctx, "password", limit);
  if (!password.ok() || password->empty()) {
    // The user name goes back as printed on these paths.
    creds.user_name = std::move(user).value();
    creds.status = password.status();
    return creds;
  }
  creds.user_name = Clean(*user);
  creds.password = Clean(*password);
  return creds;
}

}  // namespace dolv
