#ifndef PLATFORM_X509_TEST_CERTS_H_
#define PLATFORM_X509_TEST_CERTS_H_

#include <string>

namespace x509::testing {

// The directory of the certificates and keys that testdata/make_test_certs.sh
// made for the TLS tests at build time (its header lists them).
std::string TestCertDir();

// The path of one of them, e.g. TestCertPath("client.pem").
std::string TestCertPath(const std::string& name);

// The content of one of them; "" when it is missing.
std::string ReadTestCert(const std::string& name);

}  // namespace x509::testing

#endif  // PLATFORM_X509_TEST_CERTS_H_
