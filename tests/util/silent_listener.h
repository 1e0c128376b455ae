#ifndef TESTS_UTIL_SILENT_LISTENER_H_
#define TESTS_UTIL_SILENT_LISTENER_H_

#include <string>

#include "platform/base/unique_fd.h"

namespace telemetry::testing {

// A listener at ip:port (IPv4) whose connections the kernel completes and
// nobody ever reads or answers: a server that accepts and stays silent.
// Invalid when the address cannot be bound.
base::UniqueFd SilentListener(const std::string& ip, int port);

}  // namespace telemetry::testing

#endif  // TESTS_UTIL_SILENT_LISTENER_H_
