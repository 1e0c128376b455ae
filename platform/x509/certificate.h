#ifndef PLATFORM_X509_CERTIFICATE_H_
#define PLATFORM_X509_CERTIFICATE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/status.h"

typedef struct x509_st X509;  // from <openssl/types.h>

namespace x509 {

// An X.509 certificate (an owned reference to an OpenSSL X509). Copies share
// the same immutable certificate. Safe to read from several threads.
class Certificate {
 public:
  // Parses exactly one DER-encoded certificate; trailing bytes are an error.
  // Error: "x509: malformed certificate" (with OpenSSL's reason appended).
  static base::Result<Certificate> ParseDer(std::string_view der);

  Certificate(const Certificate& other);
  Certificate& operator=(const Certificate& other);
  Certificate(Certificate&& other) noexcept;
  Certificate& operator=(Certificate&& other) noexcept;
  ~Certificate();

  // The certificate; owned by this object, valid while it lives. Callers
  // that keep it take their own reference (X509_up_ref).
  X509* get() const { return x509_; }

  // The subject's common name; the last one when the subject holds several,
  // "" when it holds none.
  std::string SubjectCommonName() const;

  // The validity period: not before, not after.
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;

  // The issuer's name on one line, most specific part first
  // ("CN=Agent Test CA,O=acme").
  std::string IssuerName() const;

 private:
  explicit Certificate(X509* owned) : x509_(owned) {}
  X509* x509_;  // never null except in a moved-from object
};

// The first PEM block of `pem`, whatever its label (text in front of it is
// skipped), parsed as a certificate. Errors: no PEM block at all
// (kNoPemDataText), or a first block that is not a certificate.
base::Result<Certificate> ParseFirstPemCertificate(std::string_view pem);

inline constexpr std::string_view kNoPemDataText =
    "x509: failed to find any PEM data in certificate input";

// The server's DNS name from the content of its certificate file: the
// subject common name of ParseFirstPemCertificate(pem), possibly "".
base::Result<std::string> ServerDnsName(std::string_view pem);

}  // namespace x509

#endif  // PLATFORM_X509_CERTIFICATE_H_
