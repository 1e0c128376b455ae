#ifndef TELEMETRY_DOLV_DISCOVER_TYPED_NAME_H_
#define TELEMETRY_DOLV_DISCOVER_TYPED_NAME_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

namespace dolv {

// Cuts a dotted typed name (".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.") into
// its components, byte for byte, and drops the trailing tree component.
//
// The first byte belongs to no component, whatever it is. A point separates
// unless a backslash stands right before it; a point after two backslashes
// separates again (both stay in the component). Bytes after the last
// separator are dropped. Of two or more components the last is dropped; a
// single component stays. Never fails; the list may be empty.
std::vector<std::string> SplitFDN(std::string_view fdn);

// The LDAP DN of a typed name: SplitFDN's components joined by ",", e.g.
// "CN=SRV1,OU=servers,O=acme". Any non-empty FDN gives a DN (possibly
// empty); an empty FDN fails with "FDN is empty".
[[nodiscard]] base::Result<std::string> GetFdnLdapFormat(std::string_view fdn);

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DISCOVER_TYPED_NAME_H_
