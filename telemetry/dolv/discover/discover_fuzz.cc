// Feeds arbitrary bytes to the configuration-file readers and the typed name
// conversion, checking that reading in small pieces changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telemetry/dolv/discover/line_scanner.h"
#include "telemetry/dolv/discover/server_config.h"
#include "telemetry/dolv/discover/typed_name.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read hands over.
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  dolv::StringSource whole(bytes), pieces(bytes, chunk);
  base::Result<dolv::ServerCxt> a = dolv::ParseServerCxt(whole);
  base::Result<dolv::ServerCxt> b = dolv::ParseServerCxt(pieces);
  Check(a.ok() == b.ok());
  if (a.ok()) {
    Check(a->server_name == b->server_name && a->fdn == b->fdn);
    Check(!a->server_name.empty() && a->fdn.size() > a->server_name.size());
    Check(dolv::GetFdnLdapFormat(a->fdn).ok());
  } else {
    Check(a.status().message() == b.status().message());
  }

  dolv::StringSource whole2(bytes), pieces2(bytes, chunk);
  base::Result<std::string> n1 = dolv::ParseServerName(whole2);
  base::Result<std::string> n2 = dolv::ParseServerName(pieces2);
  Check(n1.ok() == n2.ok());
  if (n1.ok()) Check(*n1 == *n2 && n1->size() <= dolv::kMaxLineBytes);

  base::Result<std::string> dn = dolv::GetFdnLdapFormat(bytes);
  Check(dn.ok() == !bytes.empty());
  if (dn.ok()) {
    // Components are copied, never grown, and each comma stands for a point.
    Check(dn->size() < bytes.size());
    size_t total = 0;
    for (const std::string& part : dolv::SplitFDN(bytes)) total += part.size();
    Check(total <= bytes.size());
  }
  return 0;
}
