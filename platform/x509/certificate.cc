#include "platform/x509/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/x509/pem.h"

namespace x509 {

base::Result<Certificate> Certificate::ParseDer(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    std::string text = "x509: malformed certificate";
    if (err != 0) {
      char buf[256];
      ERR_error_string_n(err, buf, sizeof buf);
      base::StrAppend(&text, " (", buf, ")");
    }
    return base::Status::Error(std::move(text));
  }
  if (p != end) {
    X509_free(cert);
    return base::Status::Error("x509: trailing data");
  }
  return Certificate(cert);
}

Certificate::Certificate(const Certificate& other) : x509_(other.x509_) {
  if (x509_ != nullptr) X509_up_ref(x509_);
}

Certificate& Certificate::operator=(const Certificate& other) {
  if (this != &other) {
    if (other.x509_ != nullptr) X509_up_ref(other.x509_);
    X509_free(x509_);
    x509_ = other.x509_;
  }
  return *this;
}

Certificate::Certificate(Certificate&& other) noexcept
    : x509_(std::exchange(other.x509_, nullptr)) {}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
  if (this != &other) {
    X509_free(x509_);
    x509_ = std::exchange(other.x509_, nullptr);
  }
  return *this;
}

Certificate::~Certificate() { X509_free(x509_); }

std::string Certificate::SubjectCommonName() const {
  const X509_NAME* subject = X509_get_subject_name(x509_);
  if (subject == nullptr) return "";
  std::string cn;
  int index = -1;
  for (;;) {
    index = X509_NAME_get_index_by_NID(subject, NID_commonName, index);
    if (index < 0) break;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // The name as UTF-8, whatever string type the certificate used.
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    } else {
      cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                static_cast<size_t>(ASN1_STRING_length(value)));
    }
  }
  return cn;
}

namespace {

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return ToTimePoint(X509_get0_notBefore(x509_));
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return ToTimePoint(X509_get0_notAfter(x509_));
}

std::string Certificate::IssuerName() const {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "";
  X509_NAME_print_ex(out, X509_get_issuer_name(x509_), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string name = len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
  BIO_free(out);
  return name;
}

base::Result<Certificate> ParseFirstPemCertificate(std::string_view pem) {
  std::optional<PemBlock> block = DecodePem(pem);
  if (!block) return base::Status::Error(std::string(kNoPemDataText));
  return Certificate::ParseDer(block->bytes);
}

base::Result<std::string> ServerDnsName(std::string_view pem) {
  base::Result<Certificate> cert = ParseFirstPemCertificate(pem);
  if (!cert.ok()) return cert.status();
  return cert->SubjectCommonName();
}

}  // namespace x509
