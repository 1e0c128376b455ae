#include "telemetry/dolv/discover/credential_tool.h"

#include <utility>

#include "platform/base/str_util.h"
#include "platform/env/env.h"
#include "telemetry/shared/context.h"

namespace dolv {
namespace {

// What the tool gets on its standard input, followed by end of input.
constexpr std::string_view kToolInput = "dummy reader";

// The tool's output for `arg`, or why there is none. A failure's text never
// includes what the tool printed: that may be the password.
base::Result<std::string> RunTool(const telemetry::Context& ctx, const std::string& arg) {
  base::Result<env::ProgramResult> run =
      ctx.env->RunProgram(ctx.paths.credential_tool, arg, kToolInput);
  if (!run.ok()) return run.status();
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

UserNamePwd GetUserNamePwd(const telemetry::Context& ctx) {
  UserNamePwd creds;
  base::Result<std::string> user = RunTool(ctx, "username");
  if (!user.ok()) {
    creds.status = user.status();
    return creds;
  }
  if (user->empty()) return creds;

  base::Result<std::string> password = RunTool(ctx, "password");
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
