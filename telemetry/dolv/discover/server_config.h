#ifndef TELEMETRY_DOLV_DISCOVER_SERVER_CONFIG_H_
#define TELEMETRY_DOLV_DISCOVER_SERVER_CONFIG_H_

#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace telemetry {
struct Context;
}

namespace dolv {

class ByteSource;

// What the directory server's configuration file (mhx.conf) says about the
// server this agent runs on.
struct ServerCxt {
  std::string server_name;  // the value of the last "mhx.server-name" line
  // The server object's dotted typed name: ".CN=<name>.<context>.T=<tree>.",
  // joined as read, nothing trimmed or added at the joints.
  std::string fdn;
};

// The error text when the name, the context or the tree is missing or empty.
inline constexpr std::string_view kServerFdnNotFoundText =
    "Failed to get server FDN from mhx.conf, unable to find server-name, "
    "server-context, and tree-name (one or more)";

// Reads ctx.paths.mhx_conf anew (nothing is cached) and returns the server
// name and FDN, both non-empty. Every line is tested for the keys
// "mhx.server-name", "mhx.server-context" and "base.tree-name" as plain
// case-sensitive substrings anywhere in the line; the value is cut at the
// line's "=" characters (the name lies between the first and second "=", the
// context and tree are everything after the first "="); a line without "="
// is passed over; the last matching line wins, also with an empty value.
//
// Fails with the open error ("open <path>: <reason>"), a read error
// ("read <path>: <reason>" or kLineTooLongText), or kServerFdnNotFoundText.
// Logs nothing. Safe to call from several threads.
[[nodiscard]] base::Result<ServerCxt> GetServerCxt(const telemetry::Context& ctx);

// Reads ctx.paths.mhx_conf anew and returns the value of the first line that
// contains "server-name" (under any prefix) and an "=": the text between its
// first and second "=" (or to the end of the line), possibly empty. Returns
// "" when the file can't be read or holds no such line; an open or read
// failure ahead of a match is logged as "Failed to get server name, error =
// <error>". Safe to call from several threads.
std::string GetServerName(const telemetry::Context& ctx);

// The same rules over any byte source: the seam for tests and the fuzzer.
// ParseServerName gives "" (OK) when no line matched and an error only when
// the read failed before a match.
[[nodiscard]] base::Result<ServerCxt> ParseServerCxt(ByteSource& source);
[[nodiscard]] base::Result<std::string> ParseServerName(ByteSource& source);

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DISCOVER_SERVER_CONFIG_H_
