/*
 * Opens a TLS-protected LDAP connection to the directory server and binds it. GetLDAPConn tries
 * TLS from the start and, if that fails, a plain connection upgraded with StartTLS; both ways load
 * the verification settings anew and meet at a single bind, so credentials are sent only after TLS
 * is up. Errors travel upward as statuses, and only GetLDAPConn logs them.
 */
#include "telemetry/dolv/dolv/connection.h"

#include "platform/base/str_util.h"
#include "platform/env/env.h"
#include "platform/x509/certificate.h"
#include "telemetry/common/context.h"

namespace dolv {

using base::Result;
using base::Status;

Result<DirectoryTls> LoadDirectoryTls(const telemetry::Context& ctx) {
  Result<x509::TrustStore> roots = x509::LoadTrustStore(*ctx.env, ctx.paths.cert_dir);
  if (!roots.ok()) return roots.status();
  Result<std::string> pem = ctx.env->ReadFile(ctx.paths.server_cert);
  if (!pem.ok()) return pem.status();
  // The name to verify comes from the local certificate file, not from the host being dialled, so
  // host may be an IP address or an alias.
  Result<std::string> name = x509::ServerDnsName(*pem);
  if (!name.ok()) return name.status();
  return DirectoryTls{std::move(roots).value(), std::move(name).value()};
}

std::string DirectoryAddress(const std::string& host, int port) {
  // "srv" with 636 becomes "srv:636", but "srv:1636" stays as it is for either port, so the
  // fallback then dials the same address again.
  if (host.find(':') != std::string::npos) return host;
  return base::StrCat(host, ":", port);
}

Result<std::unique_ptr<ldap::Conn>> GetSecureLdapConnection(const telemetry::Context& ctx,
                                                            const std::string& host,
                                                            const DirectoryLimits& limits) {
  Result<DirectoryTls> tls = LoadDirectoryTls(ctx);
  if (!tls.ok()) return tls.status();
  // config() borrows the trust store inside tls, so tls must stay alive throughout this call.
  return ldap::Conn::DialTls(DirectoryAddress(host, telemetry::kLdapsPort), tls->config(),
                             limits.ldap());
}

namespace {

// The fallback: plain LDAP on port 389, upgraded with StartTLS.
Result<std::unique_ptr<ldap::Conn>> ConnectWithStartTls(const telemetry::Context& ctx,
                                                        const std::string& host,
                                                        const DirectoryLimits& limits) {
  Result<std::unique_ptr<ldap::Conn>> conn =
      ldap::Conn::Dial(DirectoryAddress(host, telemetry::kLdapPort), limits.ldap());
  if (!conn.ok()) return conn;
  Status s;
  Result<DirectoryTls> tls = LoadDirectoryTls(ctx);
  if (!tls.ok()) {
    s = tls.status();
  } else {
    s = (*conn)->StartTls(tls->config());
  }
  // Failed settings and a failed upgrade both end here, since the connection is already open in
  // either case. Returning the status instead of conn keeps a connection without TLS from reaching
  // the bind.
  if (!s.ok()) {
    (*conn)->Close();
    return s;
  }
  return conn;
}

}  // namespace

Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const telemetry::Context& ctx,
                                                const std::string& host,
                                                const std::string& user_name,
                                                const std::string& password,
                                                const DirectoryLimits& limits) {
  // In LDAP, a simple bind with a name but an empty password is an unauthenticated bind, which a
  // server may answer with success.
  if (user_name.empty() || password.empty()) {
    return Status::Error("Incomplete ldap creds provided");
  }
  Result<std::unique_ptr<ldap::Conn>> conn = GetSecureLdapConnection(ctx, host, limits);
  if (!conn.ok()) {
    ctx.Log(base::StrCat("Failed to stablish connection over port: ", telemetry::kLdapsPort,
                         ", err: ", conn.status().message()));
    // This overwrites the first error, which is why it is logged beforehand.
    conn = ConnectWithStartTls(ctx, host, limits);
    if (!conn.ok()) {
      ctx.Log(base::StrCat("Failed to connect, err: ", conn.status().message()));
      return conn;
    }
  }
  Status bound = (*conn)->Bind(user_name, password);
  if (!bound.ok()) {
    ctx.Log(base::StrCat("Bind failed for user: ", user_name, ", err: ", bound.message()));
    (*conn)->Close();
    return bound;
  }
  ctx.Log("ldap admin bind succeeded");
  return conn;
}

}  // namespace dolv
