#ifndef TELEMETRY_AGENT_METHODS_REPLY_H_
#define TELEMETRY_AGENT_METHODS_REPLY_H_

#include <cstdint>
#include <string>

namespace agent {

// The fields of `RPCResp` that a method fills; `HttpOrigErr` is never set.
// A default-constructed Reply is the untouched shape (every field zero).
struct Reply {
  bool Err = false;
  std::string HttpErrorCode;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  std::string JsonBytes;

  static Reply Success() {
    Reply r;
    r.HttpRespCode = 200;
    return r;
  }
  static Reply HandledFailure(std::string code, std::string message) {
    Reply r;
    r.Err = true;
    r.HttpErrorCode = std::move(code);
    r.HttpErrorMessage = std::move(message);
    r.HttpRespCode = 500;
    return r;
  }
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_REPLY_H_
