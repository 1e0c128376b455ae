#ifndef PLATFORM_NETRPC_DEBUG_PAGE_H_
#define PLATFORM_NETRPC_DEBUG_PAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace netrpc {

// What the diagnostic page shows of one method.
struct MethodStats {
  std::string name;
  std::string arg_type;    // the argument record's type name
  std::string reply_type;  // the reply record's type name
  uint64_t calls = 0;      // calls received since start
};

struct ServiceStats {
  std::string name;
  std::vector<MethodStats> methods;
};

// The HTML page titled "Services": per service, a table with the columns
// "Method" and "Calls", one row per method. Services and methods are shown
// in the order given (the server passes them sorted by name). Names are
// HTML-escaped.
std::string RenderDebugPage(const std::vector<ServiceStats>& services);

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_DEBUG_PAGE_H_
