#ifndef TELEMETRY_AGENT_ERROR_ERROR_CODE_H_
#define TELEMETRY_AGENT_ERROR_ERROR_CODE_H_

#include <string>
#include <string_view>
#include <utility>

namespace agent {

// The code of a failure that an RPC method handled and reports in its reply
// (`RPCResp.HttpErrorCode`). A text type: it travels as plain text and
// prints as itself. The empty code means no failure.
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  explicit ErrorCodeT(std::string text) : text_(std::move(text)) {}

  // The code text itself, unchanged.
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const ErrorCodeT&, const ErrorCodeT&) = default;

 private:
  std::string text_;
};

// The codes, texts equal to their names.
// GetTelemetryHandler: the server GUID is empty, or the collection failed
// inside the agent (no memory for it, no staging folder); its files stay.
inline const ErrorCodeT ErrInternalError{"ErrInternalError"};
// TelemetryOptInHandler: the telemetry configuration file cannot be read,
inline const ErrorCodeT ErrOpeningTelConf{"ErrOpeningTelConf"};
// its content cannot be decoded,
inline const ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
// the new content cannot be encoded,
inline const ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
// or the file cannot be written.
inline const ErrorCodeT ErrTelConfigWriteFailed{"ErrTelConfigWriteFailed"};

}  // namespace agent

#endif  // TELEMETRY_AGENT_ERROR_ERROR_CODE_H_
