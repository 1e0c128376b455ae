#ifndef PLATFORM_X509_KEY_PAIR_H_
#define PLATFORM_X509_KEY_PAIR_H_

#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/x509/certificate.h"

typedef struct evp_pkey_st EVP_PKEY;  // from <openssl/types.h>

namespace x509 {

// A TLS client identity: a certificate chain (leaf first) and the leaf's
// private key; or nothing at all (empty). Copies share the same immutable
// objects. Safe to read from several threads.
class KeyPair {
 public:
  KeyPair() = default;  // the empty identity
  KeyPair(const KeyPair& other);
  KeyPair& operator=(const KeyPair& other);
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  ~KeyPair();

  bool empty() const { return key_ == nullptr; }
  // REQUIRES: !empty() for the leaf.
  const std::vector<Certificate>& chain() const { return chain_; }
  // The private key; owned by this object, null when empty.
  EVP_PKEY* key() const { return key_; }

 private:
  friend base::Result<KeyPair> MakeKeyPair(std::string_view, std::string_view);
  std::vector<Certificate> chain_;
  EVP_PKEY* key_ = nullptr;
};

// Makes the identity from the whole content of a certificate file and of a
// key file.
// Chain: every block of `cert_pem` labelled "CERTIFICATE", in file order,
// other blocks skipped; at least one is required and each must parse.
// Key: the first block of `key_pem` labelled "PRIVATE KEY" or ending in
// " PRIVATE KEY" (blocks in front of it skipped), in PKCS #1 (RSA), PKCS #8
// (RSA, ECDSA, Ed25519) or SEC 1 (EC) form; EC keys on P-224, P-256, P-384
// or P-521. The key must belong to the leaf's public key.
// Errors read like "tls: failed to find any PEM data in key input" or
// "tls: private key does not match public key".
base::Result<KeyPair> MakeKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace x509

#endif  // PLATFORM_X509_KEY_PAIR_H_
