#ifndef TELEMETRY_DOLV_DOLV_DISCOVERY_H_
#define TELEMETRY_DOLV_DOLV_DISCOVERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "telemetry/dolv/dolv/connection.h"

namespace telemetry {
struct Context;
}
namespace ldap {
class Conn;
}

namespace dolv {

inline constexpr char kTelemetryServerInfo[] = "telemetry-server-info";
inline constexpr char kNetworkAddress[] = "networkAddress";

// The error that says the entry `ctx` (a DN) was searched and gave no value
// of `attribute`: kind telemetry::kAttributeNotFound, text
// "Attribute <attribute> not found, ctx <ctx>". Callers tell it apart by
// its kind (telemetry::IsAttributeNotFound), never by its text.
base::Status AttributeNotFoundError(std::string_view attribute, std::string_view ctx);

// Finds the telemetry server for this server: reads mhx.conf, runs the
// credential tool, opens a bound directory connection, and walks from the
// server's own entry up through its containers for "telemetry-server-info";
// the first container that has it names the telemetry server's object,
// whose "networkAddress" gives the host. Returns "<host>:19000".
//
// Errors: those of the configuration file, the credential tool and the
// connection (the last logged as "Error getting ldap connection  <error>");
// the address search's error; otherwise the error of the last (topmost)
// base, which is an AttributeNotFoundError when that entry lacks the
// attribute. Logs each failed base's error text, and "Telemetry server
// <value>" for the object's DN, the host and the address. The directory
// connection is closed before returning. Runs on the calling thread.
//
// Every wait has its end in `limits` (the credential tool's run, the
// connection, each answer), so an attempt always ends and the caller's
// retry follows.
[[nodiscard]] base::Result<std::string> DiscoverTelemetry(const telemetry::Context& ctx,
                                                          const DirectoryLimits& limits = {});

// The bases DiscoverTelemetry searches, from the server's own entry upward:
// the DN cut at every ",", escapes not honoured ("a,b,c" gives "a,b,c",
// "b,c" and "c").
std::vector<std::string> BasesUpward(const std::string& dn);

// Base-object search of `base` for `attribute` on an entry of a container
// class (Organization, OrganizationalUnit, Country, Locality or Domain).
// Returns the first value of the first attribute of the first entry, or an
// AttributeNotFoundError(attribute, base) when there is none; the search's
// own error when it fails.
[[nodiscard]] base::Result<std::string> SearchTelemetry(ldap::Conn& conn, const std::string& base,
                                                        const std::string& attribute);

// Base-object search of `base` (a TRQServer object) for `attribute`.
// Returns the host of the first value, in received order, that
// HostFromNetworkAddress accepts. Errors: the search's own error;
// "Updated entry <attribute> not found\n" when no entry or no attribute came
// back; an error naming `base` when no value holds an LDAP URL.
[[nodiscard]] base::Result<std::string> SearchNwAddress(ldap::Conn& conn, const std::string& base,
                                                        const std::string& attribute);

// The host of one "networkAddress" value: NUL bytes are dropped, and a value
// beginning with "13#ldap:" gives the text between that colon and the next
// one, after its last "/" ("13#ldap://10.1.2.3:389" gives "10.1.2.3"). A
// bracketed IPv6 host is kept whole ("13#ldap://[fd00::1]:389" gives
// "[fd00::1]"). nullopt for other values.
std::optional<std::string> HostFromNetworkAddress(std::string_view value);

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DOLV_DISCOVERY_H_
