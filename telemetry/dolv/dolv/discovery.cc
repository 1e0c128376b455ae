/*
 * Finds the telemetry server's address by asking the directory. DiscoverTelemetry takes the steps
 * in a fixed order, each needing the one before: the configuration gives the directory host and
 * this server's typed name, the credential tool gives the login, and both open the connection. The
 * typed name, turned into a DN, is then cut into bases that are searched from the bottom up. A
 * base without an answer passes the walk on to the next one, but once a container has named a
 * telemetry server the result depends on that object alone.
 */
#include "telemetry/dolv/dolv/discovery.h"

#include <memory>
#include <vector>

#include "platform/base/str_util.h"
#include "platform/ldap/conn.h"
#include "telemetry/common/context.h"
#include "telemetry/common/error_kind.h"
#include "telemetry/common/timing.h"
#include "telemetry/dolv/discover/credential_tool.h"
#include "telemetry/dolv/discover/server_config.h"
#include "telemetry/dolv/discover/typed_name.h"
#include "telemetry/dolv/dolv/connection.h"

namespace dolv {

using base::Result;
using base::Status;

namespace {

// An entry of any other class gives an empty result, not an error. SearchTelemetry reports that as
// a missing attribute and the walk goes on upward.
constexpr char kContainerFilter[] =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)"
    "(objectClass=Locality)(objectClass=Domain))";
constexpr char kTelemetryServerFilter[] = "((objectClass=TRQServer))";
constexpr std::string_view kLdapAddressPrefix = "13#ldap:";

// Asks for one entry, `base` itself, and one attribute. Zero for size and time means no limit
// requested from the server in LDAP; how long to wait for an answer is governed by the
// connection's limits.
ldap::SearchRequest BaseSearch(const std::string& base, const char* filter,
                               const std::string& attribute) {
  ldap::SearchRequest r;
  r.base_dn = base;
  r.scope = ldap::Scope::kBaseObject;
  r.deref_aliases = ldap::DerefAliases::kNever;
  r.size_limit = 0;
  r.time_limit = 0;
  r.types_only = false;
  r.filter = filter;
  r.attributes = {attribute};
  return r;
}

}  // namespace

std::vector<std::string> BasesUpward(const std::string& dn) {
  // Holds where each base begins: "a,b,c" gives 0, 2 and 4. Zero is always present, so even an
  // empty DN yields one base, and a comma at the very end yields an empty last one, as substr
  // accepts a start equal to the size.
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == ',') starts.push_back(i + 1);
  }
  std::vector<std::string> bases;
  for (size_t start : starts) bases.push_back(dn.substr(start));
  return bases;
}

Status AttributeNotFoundError(std::string_view attribute, std::string_view ctx) {
  return Status::OfKind(telemetry::kAttributeNotFound,
                        base::StrCat("Attribute ", attribute, " not found, ctx ", ctx));
}

std::optional<std::string> HostFromNetworkAddress(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  // The NULs must go before the prefix is compared, since they may stand between its characters as
  // well.
  for (char c : value) {
    if (c != '\0') text.push_back(c);
  }
  // The comparison respects case and includes the colon, so "13#LDAP:" and "13#ldaps:" are turned
  // down. A text shorter than the prefix merely compares unequal.
  if (text.compare(0, kLdapAddressPrefix.size(), kLdapAddressPrefix) != 0) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kLdapAddressPrefix.size());
  std::string_view piece = rest.substr(0, rest.find(':'));
  size_t slash = piece.rfind('/');
  std::string_view host = slash == std::string_view::npos ? piece : piece.substr(slash + 1);
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal: its colons belong to the host, up to the "]".
    size_t open = static_cast<size_t>(host.data() - rest.data());
    // `host` and `rest` are views into the same text, which makes the offset valid. For
    // "//[fd00::1]:389" the cut at the first colon left "[fd00"; `open` is 2 and `close` 10, so
    // nine characters, "[fd00::1]", are taken. Without a "]" the short piece stays.
    size_t close = rest.find(']', open);
    if (close != std::string_view::npos) host = rest.substr(open, close - open + 1);
  }
  // Copied because the views point into the local `text`.
  return std::string(host);
}

Result<std::string> SearchTelemetry(ldap::Conn& conn, const std::string& base,
                                    const std::string& attribute) {
  Result<std::vector<ldap::Entry>> entries =
      conn.Search(BaseSearch(base, kContainerFilter, attribute));
  if (!entries.ok()) return entries.status();
  if (!entries->empty()) {
    const ldap::Entry& first = entries->front();
    // An attribute may come back without values; that counts as not found too.
    if (!first.attributes.empty() && !first.attributes.front().values.empty()) {
      return first.attributes.front().values.front();
    }
  }
  return AttributeNotFoundError(attribute, base);
}

Result<std::string> SearchNwAddress(ldap::Conn& conn, const std::string& base,
                                    const std::string& attribute) {
  Result<std::vector<ldap::Entry>> entries =
      conn.Search(BaseSearch(base, kTelemetryServerFilter, attribute));
  if (!entries.ok()) return entries.status();
  if (entries->empty() || entries->front().attributes.empty()) {
    return Status::Error(base::StrCat("Updated entry ", attribute, " not found\n"));
  }
  for (const ldap::Entry& entry : *entries) {
    for (const ldap::Attribute& a : entry.attributes) {
      for (const std::string& value : a.values) {
        std::optional<std::string> host = HostFromNetworkAddress(value);
        if (host.has_value()) return std::move(host).value();
      }
    }
  }
  // Without an LDAP URL there is no host: reporting ":19000" as the
  // telemetry server's address would only fail later, at registration.
  return Status::Error(
      base::StrCat("No 13#ldap: value in ", attribute, " of telemetry server ", base));
}

Result<std::string> DiscoverTelemetry(const telemetry::Context& ctx,
                                      const DirectoryLimits& limits) {
  Result<ServerCxt> cxt = GetServerCxt(ctx);
  if (!cxt.ok()) {
    ctx.Log(base::StrCat("Cannot take this server's name and place in the tree from ",
                         ctx.paths.mhx_conf, ": ", cxt.status().message()));
    return cxt.status();
  }
  UserNamePwd creds = GetUserNamePwd(ctx, limits.credential_tool);
  if (!creds.status.ok()) {
    // The user name is set only when its run worked and the password's failed.
    ctx.Log(base::StrCat("The credential tool ", ctx.paths.credential_tool, " failed for ",
                         creds.user_name.empty() ? "username" : "password", ": ",
                         creds.status.message()));
    return creds.status;
  }
  // Only logged here. GetLDAPConn refuses an empty name or password with an error of its own, so
  // the attempt still ends below, and this line tells which of the two was missing.
  if (creds.user_name.empty() || creds.password.empty()) {
    ctx.Log(base::StrCat("The credential tool ", ctx.paths.credential_tool, " printed no ",
                         creds.user_name.empty() ? "user name" : "password"));
  }

  Result<std::unique_ptr<ldap::Conn>> conn =
      GetLDAPConn(ctx, cxt->server_name, creds.user_name, creds.password, limits);
  if (!conn.ok()) {
    ctx.Log(base::StrCat("Error getting ldap connection  ", conn.status().message()));
    return conn.status();
  }
  // The connection serves this attempt only; the unique_ptr closes it on
  // every way out.
  ldap::Conn& directory = **conn;

  Result<std::string> dn = GetFdnLdapFormat(cxt->fdn);
  if (!dn.ok()) {
    ctx.Log(base::StrCat("Cannot turn this server's typed name ", cxt->fdn,
                         " into a directory name: ", dn.status().message()));
    return dn.status();
  }

  Status last_error;
  for (const std::string& base : BasesUpward(*dn)) {
    Result<std::string> server = SearchTelemetry(directory, base, kTelemetryServerInfo);
    if (!server.ok()) {
      ctx.Log(server.status().message());
      last_error = server.status();
      // Every search error moves the walk on, not just a missing attribute, so the caller sees
      // only the topmost base's error.
      continue;
    }
    ctx.Log(base::StrCat("Telemetry server ", *server));
    Result<std::string> host = SearchNwAddress(directory, *server, kNetworkAddress);
    // Logged even on failure, then with an empty host, before the error's own line.
    ctx.Log(base::StrCat("Telemetry server ", host.ok() ? *host : std::string()));
    if (!host.ok()) {
      ctx.Log(base::StrCat("Telemetry server error ", host.status().message()));
      return host.status();
    }
    std::string address = base::StrCat(*host, ":", telemetry::kTelemetryServerPort);
    ctx.Log(base::StrCat("Telemetry server ", address));
    return address;
  }
  // Reached only when each base has failed. BasesUpward returns at least one base, so the error
  // has been set by then.
  return last_error;
}

}  // namespace dolv
