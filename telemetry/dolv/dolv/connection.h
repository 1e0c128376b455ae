#ifndef TELEMETRY_DOLV_DOLV_CONNECTION_H_
#define TELEMETRY_DOLV_DOLV_CONNECTION_H_

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/status.h"
#include "platform/ldap/conn.h"
#include "platform/x509/trust_store.h"
#include "telemetry/common/timing.h"

namespace telemetry {
struct Context;
}

namespace dolv {

// How the directory server is verified: the trust store made from
// ctx.paths.cert_dir and, as the expected name, the subject common name of
// ctx.paths.server_cert.
struct DirectoryTls {
  x509::TrustStore roots;
  std::string server_name;

  // Borrows `roots`: valid while this object lives.
  ldap::TlsConfig config() const { return ldap::TlsConfig{roots.get(), server_name}; }
};

// Loads the directory TLS settings anew, without log lines. Fails with the
// error of listing the certificate directory or of reading one of its
// entries, of reading the server certificate file, or of a file without a
// PEM block or whose first block is no certificate.
[[nodiscard]] base::Result<DirectoryTls> LoadDirectoryTls(const telemetry::Context& ctx);

// How long one discovery attempt waits for what lies outside the agent.
// Tests shorten them; the agent uses the defaults.
struct DirectoryLimits {
  std::chrono::milliseconds connect = telemetry::kLdapConnectLimit;
  // Each TLS handshake, StartTLS, the bind and each search's answer.
  std::chrono::milliseconds answer = telemetry::kLdapAnswerLimit;
  std::chrono::milliseconds credential_tool = telemetry::kCredentialToolLimit;

  ldap::Limits ldap() const { return ldap::Limits{connect, answer}; }
};

// "host:port" with `port`, or `host` unchanged when it contains ":".
std::string DirectoryAddress(const std::string& host, int port);

// A TLS-protected, unbound LDAP connection to `host` on port 636 (see
// DirectoryAddress), verified by LoadDirectoryTls's settings. Opening the
// TCP connection may take limits.connect, the handshake limits.answer. On
// failure nothing stays open. Logs nothing.
[[nodiscard]] base::Result<std::unique_ptr<ldap::Conn>> GetSecureLdapConnection(
    const telemetry::Context& ctx, const std::string& host, const DirectoryLimits& limits = {});

// An open connection bound as `user_name`: TLS on port 636, else plain on
// port 389 upgraded with StartTLS. Fails at once, connecting nothing, with
// "Incomplete ldap creds provided" when either credential is empty. A
// server that stays silent past limits.answer (in the handshake, StartTLS
// or the bind) fails that step with "... no answer within <limit>".
//
// Logs "Failed to stablish connection over port: 636, err: <error>" when the
// TLS attempt fails, "Failed to connect, err: <error>" when the fallback
// fails, "Bind failed for user: <user>, err: <error>" when the bind fails,
// and "ldap admin bind succeeded" on success. The password is never logged.
// On failure every connection opened along the way has been closed; on
// success the caller owns the connection.
[[nodiscard]] base::Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(
    const telemetry::Context& ctx, const std::string& host, const std::string& user_name,
    const std::string& password, const DirectoryLimits& limits = {});

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DOLV_CONNECTION_H_
