#include "platform/x509/test_certs.h"

#include "platform/env/test_env.h"

namespace x509::testing {

std::string TestCertDir() { return AGENT_TEST_CERT_DIR; }

std::string TestCertPath(const std::string& name) { return TestCertDir() + "/" + name; }

std::string ReadTestCert(const std::string& name) { return env::ReadTestFile(TestCertPath(name)); }

}  // namespace x509::testing
