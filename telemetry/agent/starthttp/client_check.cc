/*
 * Checks the certificate files in the order CA certificates, own certificate, own key, and
 * collects one line per problem found. A CA problem does not end the run, but a certificate that
 * cannot be read or parsed does, because the later checks need it. The summary line is returned
 * only when the list of problems stayed empty.
 */
#include "telemetry/agent/starthttp/client_check.h"

#include <ctime>

#include "platform/base/str_util.h"
#include "platform/x509/certificate.h"
#include "platform/x509/key_pair.h"
#include "platform/x509/trust_store.h"

namespace agent {
namespace {

using base::StrCat;

constexpr std::string_view kPrefix = "Certificate check: ";
constexpr std::string_view kNoIdentity =
    " (no client certificate is offered: the telemetry server will refuse the registration)";

// Rounds down to whole seconds before to_time_t, whose own rounding is left to the library;
// 12:00:00.9 shows as 12:00:00. gmtime_r fills the local `tm`, so no static buffer is shared
// between threads.
std::string UtcTime(std::chrono::system_clock::time_point t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

std::vector<std::string> CheckClientFiles(const telemetry::Context& ctx) {
  std::vector<std::string> problems;
  // Read once, so both validity comparisons below use the same moment.
  const std::chrono::system_clock::time_point now = ctx.env->Now();
  const telemetry::Paths& p = ctx.paths;

  // The trusted CA certificates.
  int files = 0;
  x509::TrustStoreHooks hooks;
  // Counts the files read, so that the "no CA certificate" line can tell an empty directory (0
  // files) from one whose files hold no certificate. The hook refers to the local `files`, which
  // outlives the load.
  hooks.on_file_read = [&files](const std::string&) { ++files; };
  base::Result<x509::TrustStore> store = x509::LoadTrustStore(*ctx.env, p.cert_dir, hooks);
  // Stays empty when the store failed to load or holds nothing; a problem is listed then, so the
  // summary that uses it is not reached.
  std::string trusted;
  if (!store.ok()) {
    problems.push_back(StrCat(kPrefix,
                              "cannot load the trusted CA certificates: ", store.status().message(),
                              " (no HTTPS client is built: the registration will fail)"));
  } else if (store->size() == 0) {
    problems.push_back(StrCat(kPrefix, "no CA certificate in ", p.cert_dir, " (", files,
                              " files): neither the directory nor the telemetry server will "
                              "be trusted"));
  } else {
    trusted = StrCat(store->size(), " trusted CA certificates in ", p.cert_dir);
  }

  // This server's certificate.
  base::Result<std::string> cert_pem = ctx.env->ReadFile(p.server_cert);
  if (!cert_pem.ok()) {
    problems.push_back(
        StrCat(kPrefix, "cannot read this server's certificate: ", cert_pem.status().message()));
    // Without the certificate there are no dates or name to check and nothing to match the key
    // against, so the key is not looked at. A CA problem found above is still returned.
    return problems;
  }
  base::Result<x509::Certificate> cert = x509::ParseFirstPemCertificate(*cert_pem);
  if (!cert.ok()) {
    problems.push_back(StrCat(kPrefix, "this server's certificate ", p.server_cert,
                              " cannot be parsed: ", cert.status().message()));
    return problems;
  }
  const std::string name = cert->SubjectCommonName();
  const std::string about =
      StrCat("CN ", name.empty() ? "(none)" : name, ", issued by ", cert->IssuerName(),
             ", valid from ", UtcTime(cert->NotBefore()), " until ", UtcTime(cert->NotAfter()));
  // Both comparisons are strict: a certificate is still accepted at exactly NotBefore and at
  // exactly NotAfter.
  if (now < cert->NotBefore()) {
    problems.push_back(StrCat(kPrefix, "this server's certificate ", p.server_cert,
                              " is not valid yet (", about, ")"));
  } else if (now > cert->NotAfter()) {
    problems.push_back(
        StrCat(kPrefix, "this server's certificate ", p.server_cert, " has expired (", about, ")"));
  }
  // Separate from the date checks, so an expired certificate without a name gives two lines.
  if (name.empty()) {
    problems.push_back(StrCat(kPrefix, "this server's certificate ", p.server_cert,
                              " has no common name: the directory's name check and the "
                              "registered host need it"));
  }

  // Its key.
  base::Result<std::string> key_pem = ctx.env->ReadFile(p.server_key);
  if (!key_pem.ok()) {
    // The pair is built only when the key could be read, so a key adds at most one line. Either
    // failure ends with kNoIdentity, which tells the reader the consequence.
    problems.push_back(StrCat(
        kPrefix, "cannot read this server's key: ", key_pem.status().message(), kNoIdentity));
  } else if (base::Result<x509::KeyPair> pair = x509::MakeKeyPair(*cert_pem, *key_pem);
             !pair.ok()) {
    problems.push_back(StrCat(kPrefix, "this server's key ", p.server_key,
                              " does not fit its certificate ", p.server_cert, ": ",
                              pair.status().message(), kNoIdentity));
  }

  if (!problems.empty()) return problems;
  return {StrCat(kPrefix, "this server's certificate ", p.server_cert, " (", about, ") and key ",
                 p.server_key, " fit; ", trusted)};
}

}  // namespace agent
