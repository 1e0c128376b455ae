/*
 * Turns errno values into error texts and codes, and gives every status, OK included, a message to
 * refer to.
 */
#include "platform/base/status.h"

#include <cctype>
#include <cstring>

namespace base {

const std::string& Status::message() const {
  // OK has no Rep, so one shared empty string backs the returned reference.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Status Status::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  const Code code = err == ENOENT      ? Code::kNotFound
                    : err == EEXIST    ? Code::kAlreadyExists
                    : err == ENOTEMPTY ? Code::kNotEmpty
                                       : Code::kError;
  Status s(code, std::move(text));
  // The constructor used above always allocates rep_, so it can be written to here.
  s.rep_->system_error = err;
  return s;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  // tolower() needs a value in unsigned char range, hence the inner cast.
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace base
