#include "telemetry/dolv/discover/typed_name.h"

#include "platform/base/str_util.h"

namespace dolv {

std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> parts;
  // The leading byte (normally the point in front of the name) is skipped.
  size_t start = 1;
  for (size_t p = 1; p < fdn.size(); ++p) {
    if (fdn[p] != '.') continue;
    // An escaped point ("\.") belongs to the name, but a point after an
    // escaped backslash ("\\.") separates. Only the two bytes in front of
    // the point are looked at.
    bool escaped = fdn[p - 1] == '\\' && !(p >= 2 && fdn[p - 2] == '\\');
    if (escaped) continue;
    parts.emplace_back(fdn.substr(start, p - start));
    start = p + 1;
  }
  // Without a point after it the tail forms no component; the tree
  // component is the last one formed, unless it is the only one.
  if (parts.size() >= 2) parts.pop_back();
  return parts;
}

base::Result<std::string> GetFdnLdapFormat(std::string_view fdn) {
  if (fdn.empty()) return base::Status::Error("FDN is empty");
  std::string dn;
  bool first = true;
  for (const std::string& part : SplitFDN(fdn)) {
    if (!first) dn.push_back(',');
    dn.append(part);
    first = false;
  }
  return dn;
}

}  // namespace dolv
