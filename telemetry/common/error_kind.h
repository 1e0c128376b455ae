#ifndef TELEMETRY_COMMON_ERROR_KIND_H_
#define TELEMETRY_COMMON_ERROR_KIND_H_

#include "platform/base/status.h"

namespace telemetry {

// The agent's own kinds of error (base::Status::OfKind): only those that
// some caller tells apart from every other error.
enum ErrorKind : int {
  // A searched directory entry lacks the attribute (discovery); start-up
  // then stores the opt-in "no".
  kAttributeNotFound = 1,
};

inline bool IsAttributeNotFound(const base::Status& s) { return s.kind() == kAttributeNotFound; }

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_ERROR_KIND_H_
