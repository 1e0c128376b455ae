/*
 * Changes the opt-in value of the telemetry configuration file by reading, decoding and rewriting
 * it, and turns the outcome into an RPCResp. A step that fails ends the call through one shared
 * helper, so a failed read or decode leaves the file as it was.
 */
#include "telemetry/agent/methods/settings.h"

#include "platform/base/str_util.h"
#include "platform/log/logger.h"
#include "telemetry/agent/config/config_file.h"

namespace agent {
namespace {

using base::StrCat;

// `detail` goes to the log alone; the reply carries `message` without it.
RPCResp Failure(const telemetry::Context& ctx, const ErrorCodeT& code, const std::string& message,
                const std::string& detail_label, const std::string& detail) {
  ctx.Log(StrCat(message, detail_label, detail));
  ctx.metrics->OptInChanged(false);
  RPCResp r;
  r.Err = true;
  r.HttpErrorCode = code;
  r.HttpErrorMessage = message;
  r.HttpRespCode = 500;
  return r;
}

}  // namespace

RPCResp ChangeOptIn(const telemetry::Context& ctx, const std::string& opt_in) {
  ctx.Log(StrCat("Received the OptIn change request : ", logging::V({opt_in})));

  base::Result<std::string> text = ctx.env->ReadFile(ctx.paths.telemetry_conf);
  if (!text.ok()) {
    return Failure(ctx, ErrOpeningTelConf, "Error while reading the telemetry conf file",
                   ", err : ", text.status().message());
  }
  TelemetryConf stored;
  if (base::Status s = DecodeTelemetryConf(*text, &stored); !s.ok()) {
    // Logs the decoded struct, not the text of the file.
    return Failure(ctx, ErrUnmarshallingFailed, "Error in Unmarshalling the telemety conf",
                   ", data : ", PlusV(stored));
  }
  // Encoding our own two texts cannot fail, so "ErrMarshallingFailed" has
  // no path here.
  TelemetryConf updated{opt_in, stored.GUID};
  // The file is rebuilt from two members, so anything else it held is dropped. A file holding just
  // {} gets an empty guid.
  if (base::Status s = WriteTelemetryConf(ctx, updated); !s.ok()) {
    return Failure(ctx, ErrTelConfigWriteFailed, "Error while writing the conf file",
                   ", err : ", s.message());
  }
  ctx.metrics->OptInChanged(true);
  RPCResp ok;
  ok.HttpRespCode = 200;
  return ok;
}

}  // namespace agent
