#include "platform/x509/certificate.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "platform/x509/test_certs.h"

namespace x509 {
namespace {

using testing::ReadTestCert;

std::string DnsName(const std::string& pem) {
  base::Result<std::string> r = ServerDnsName(pem);
  return r.ok() ? "name:" + *r : "error:" + r.status().message();
}

TEST(CertificateTest, ServerDnsName) {
  const std::string client = ReadTestCert("client.pem");
  const std::string key = ReadTestCert("client.key");
  ASSERT_FALSE(client.empty());

  std::string relabelled = client;
  relabelled.replace(relabelled.find("BEGIN CERTIFICATE"), 17, "BEGIN SOMETHING");
  relabelled.replace(relabelled.find("END CERTIFICATE"), 15, "END SOMETHING");

  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  } cases[] = {
      {"common name", client, "name:agent.example.test"},
      {"text in front", "Bag Attributes\n  friendlyName: x\n" + client, "name:agent.example.test"},
      {"followed by its chain", ReadTestCert("client_chain.pem"), "name:chain.example.test"},
      {"last of several CNs", ReadTestCert("multi_cn.pem"), "name:last"},
      {"no CN", ReadTestCert("no_cn.pem"), "name:"},
      {"first block of any label", relabelled, "name:agent.example.test"},
      {"no PEM block", "not a certificate", "error:" + std::string(kNoPemDataText)},
      {"first block is a key", key + client, "error:x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    std::string got = DnsName(c.pem);
    // OpenSSL's reason follows the malformed-certificate text.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

TEST(CertificateTest, ParseDerRejectsTrailingBytes) {
  std::optional<std::string> der;
  base::Result<Certificate> cert = ParseFirstPemCertificate(ReadTestCert("client.pem"));
  ASSERT_TRUE(cert.ok()) << cert.status().ToString();

  unsigned char* buf = nullptr;
  int len = i2d_X509(cert->get(), &buf);
  ASSERT_GT(len, 0);
  std::string bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);

  EXPECT_TRUE(Certificate::ParseDer(bytes).ok());
  EXPECT_EQ(Certificate::ParseDer(bytes + "x").status().message(), "x509: trailing data");
  EXPECT_FALSE(Certificate::ParseDer(bytes.substr(0, bytes.size() - 1)).ok());
  EXPECT_FALSE(Certificate::ParseDer("").ok());
}

TEST(CertificateTest, CopiesShareTheCertificate) {
  base::Result<Certificate> cert = ParseFirstPemCertificate(ReadTestCert("client.pem"));
  ASSERT_TRUE(cert.ok());
  Certificate copy = *cert;
  Certificate moved = std::move(*cert);
  EXPECT_EQ(copy.get(), moved.get());
  EXPECT_EQ(copy.SubjectCommonName(), "agent.example.test");
}

TEST(CertificateTest, ValidityAndIssuer) {
  struct Case {
    const char* file;
    const char* issuer;
  } cases[] = {{"client.pem", "CN=Agent Test CA"},
               {"client_chain.pem", "CN=Agent Test Intermediate"},
               {"ca.pem", "CN=Agent Test CA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    base::Result<Certificate> cert = ParseFirstPemCertificate(ReadTestCert(c.file));
    ASSERT_TRUE(cert.ok());
    EXPECT_EQ(cert->IssuerName(), c.issuer);
    // make_test_certs.sh issues everything for 3650 days, from its run
    // (openssl takes the two ends a moment apart).
    EXPECT_GE(cert->NotAfter() - cert->NotBefore(), std::chrono::hours(24 * 3650));
    EXPECT_LE(cert->NotAfter() - cert->NotBefore(),
              std::chrono::hours(24 * 3650) + std::chrono::minutes(1));
    EXPECT_LE(cert->NotBefore(), std::chrono::system_clock::now());
  }
}

}  // namespace
}  // namespace x509
