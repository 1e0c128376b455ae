#ifndef TELEMETRY_AGENT_RECORDS_RECORDS_H_
#define TELEMETRY_AGENT_RECORDS_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "telemetry/agent/error/error_code.h"

namespace agent {

// The records that cross the RPC stream. Field names and kinds are the
// contract with the peer, which matches fields by name; the C++ members
// carry the same names. Their gob schemas are in record_schemas.h.

// Argument of `Handler.GetTelemetryHandler`.
struct GetHealthReq {
  uint64_t RunID = 0;  // the peer's run identifier; unused by the agent
};

// Argument of `Handler.TelemetryOptInHandler`.
struct OptInReq {
  std::string OptInInfo;  // the new opt-in value, used as it comes
};

struct AgtSpecInfo {
  std::string AgtPort;  // the agent's port as decimal text
};

// Argument of `Handler.UpdateAgentConfig`.
struct AgtPelInfo {
  AgtSpecInfo Asi;
};

// The reply record of every method. Default-constructed it is the
// facility's fresh reply: every field zero. The record also has the field
// `HttpOrigErr` (a dynamically typed error value) between HttpErrorCode and
// HttpErrorMessage; no reply ever sets it, so it is always absent on the
// wire and has no member here.
struct RPCResp {
  bool Err = false;
  ErrorCodeT HttpErrorCode;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  std::string JsonBytes;
};

// The largest collected document (`RPCResp.JsonBytes`) the agent sends in
// one reply: a collection takes files up to it and leaves the rest for the
// next collection. What the operator tool, and most peers, can hold.
inline constexpr size_t kMaxDocumentBytes = size_t{1} << 30;
// The largest reply message a client must accept: the document and the
// rest of the record.
inline constexpr size_t kMaxReplyMessageBytes = kMaxDocumentBytes + (64 << 10);

}  // namespace agent

#endif  // TELEMETRY_AGENT_RECORDS_RECORDS_H_
