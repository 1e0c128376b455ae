#include "platform/x509/key_pair.h"

#include <gtest/gtest.h>

#include "platform/x509/test_certs.h"

namespace x509 {
namespace {

using testing::ReadTestCert;

// "ok:<leaf CN>:<chain length>" or "error:<text>".
std::string Make(const std::string& cert, const std::string& key) {
  base::Result<KeyPair> pair = MakeKeyPair(cert, key);
  if (!pair.ok()) return "error:" + pair.status().message();
  if (pair->empty()) return "empty";
  return "ok:" + pair->chain().front().SubjectCommonName() + ":" +
         std::to_string(pair->chain().size());
}

TEST(KeyPairTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  } cases[] = {
      {"EC PKCS#8", "client.pem", "client.key", "ok:agent.example.test:1"},
      {"EC SEC 1", "client.pem", "client.key.trad", "ok:agent.example.test:1"},
      {"RSA PKCS#8", "client_rsa.pem", "client_rsa.key", "ok:rsa.example.test:1"},
      {"RSA PKCS#1", "client_rsa.pem", "client_rsa.key.trad", "ok:rsa.example.test:1"},
      {"Ed25519 PKCS#8", "client_ed25519.pem", "client_ed25519.key", "ok:ed25519.example.test:1"},
      {"leaf and intermediate", "client_chain.pem", "client_chain.key", "ok:chain.example.test:2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(ReadTestCert(c.cert), ReadTestCert(c.key)), c.want) << c.name;
  }
}

TEST(KeyPairTest, BlocksAroundAreSkipped) {
  const std::string cert = ReadTestCert("client.pem");
  const std::string key = ReadTestCert("client.key");
  const std::string other = "-----BEGIN PARAMETERS-----\naGk=\n-----END PARAMETERS-----\n";
  EXPECT_EQ(Make(other + cert + other, other + "text\n" + key + ReadTestCert("client_rsa.key")),
            "ok:agent.example.test:1");
}

TEST(KeyPairTest, Failures) {
  const std::string cert = ReadTestCert("client.pem");
  const std::string key = ReadTestCert("client.key");
  const std::string other = "-----BEGIN PARAMETERS-----\naGk=\n-----END PARAMETERS-----\n";
  std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8=\n-----END ENCRYPTED PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  } cases[] = {
      {"no PEM in cert file", "nothing", key,
       "error:tls: failed to find any PEM data in certificate input"},
      {"inputs switched", key, cert,
       "error:tls: failed to find certificate PEM data in certificate input, but did find a "
       "private key; PEM inputs may have been switched"},
      {"only other blocks in cert file", other + other, key,
       "error:tls: failed to find \"CERTIFICATE\" PEM block in certificate input after "
       "skipping PEM blocks of the following types: [PARAMETERS PARAMETERS]"},
      {"no PEM in key file", cert, "", "error:tls: failed to find any PEM data in key input"},
      {"certificate as key", cert, cert,
       "error:tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key block", cert, other + cert,
       "error:tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
       "after skipping PEM blocks of the following types: [PARAMETERS CERTIFICATE]"},
      {"key not parsable", cert, encrypted, "error:tls: failed to parse private key"},
      {"key of another certificate", cert, ReadTestCert("server_name.key"),
       "error:tls: private key does not match public key"},
      {"key of another type", cert, ReadTestCert("client_rsa.key"),
       "error:tls: private key type does not match public key type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.cert, c.key), c.want) << c.name;
  }
}

TEST(KeyPairTest, EmptyIdentity) {
  KeyPair empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.key(), nullptr);
  EXPECT_TRUE(empty.chain().empty());
}

}  // namespace
}  // namespace x509
