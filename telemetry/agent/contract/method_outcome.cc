/*
 * Fills in only the reply, so a method body's failure is answered as a handled 500.
 */
#include "telemetry/agent/contract/method_outcome.h"

namespace agent {

MethodOutcome InternalErrorOutcome() {
  MethodOutcome out;
  out.reply.Err = true;
  out.reply.HttpErrorCode = ErrInternalError;
  out.reply.HttpErrorMessage = "Error in processing json";
  out.reply.HttpRespCode = 500;
  return out;
}

}  // namespace agent
