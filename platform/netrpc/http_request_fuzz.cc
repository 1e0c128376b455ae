// Fuzzes the HTTP front's request-head parsing with arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/netrpc/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t end = netrpc::FindHeadEnd(input);
  // ParseRequestHead expects a complete head, so unfinished and oversized inputs stop here.
  if (end == 0 || end > netrpc::kMaxRequestHeadBytes) return 0;
  base::Result<netrpc::HttpRequest> request = netrpc::ParseRequestHead(input.substr(0, end));
  // Looks up a name to run the case-insensitive search over whatever headers were parsed.
  if (request.ok()) (void)request->Header("Content-Length");
  return 0;
}
