#include "platform/x509/key_pair.h"

#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/x509/pem.h"

namespace x509 {
namespace {

// "[A B]": the list of skipped block labels, as the errors print it.
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  out += ']';
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decodes `der` as one private key in the given structure ("type-specific"
// for PKCS #1 and SEC 1, "PrivateKeyInfo" for unencrypted PKCS #8) and key
// type (null: any). The whole input must be consumed. Null on failure.
EVP_PKEY* DecodeKey(std::string_view der, const char* structure, const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (!ok || len != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

bool IsAcceptedCurve(const EVP_PKEY* pkey) {
  char name[64];
  size_t len = 0;
  if (!EVP_PKEY_get_group_name(pkey, name, sizeof name, &len)) return false;
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 ||
         nid == NID_secp521r1;
}

// PKCS #1, then PKCS #8 (RSA, ECDSA or Ed25519 inside), then SEC 1.
base::Result<EVP_PKEY*> ParsePrivateKey(std::string_view der) {
  if (EVP_PKEY* k = DecodeKey(der, "type-specific", "RSA")) return k;
  if (EVP_PKEY* k = DecodeKey(der, "PrivateKeyInfo", nullptr)) {
    int id = EVP_PKEY_get_base_id(k);
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_ED25519 || (id == EVP_PKEY_EC && IsAcceptedCurve(k))) {
      return k;
    }
    EVP_PKEY_free(k);
    return base::Status::Error("tls: found unknown private key type in PKCS#8 wrapping");
  }
  if (EVP_PKEY* k = DecodeKey(der, "type-specific", "EC")) {
    if (IsAcceptedCurve(k)) return k;
    EVP_PKEY_free(k);
  }
  return base::Status::Error("tls: failed to parse private key");
}

}  // namespace

KeyPair::KeyPair(const KeyPair& other) : chain_(other.chain_), key_(other.key_) {
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  if (this != &other) {
    if (other.key_ != nullptr) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    chain_ = other.chain_;
  }
  return *this;
}

KeyPair::KeyPair(KeyPair&& other) noexcept
    : chain_(std::move(other.chain_)), key_(std::exchange(other.key_, nullptr)) {
  other.chain_.clear();
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    chain_ = std::move(other.chain_);
    other.chain_.clear();
  }
  return *this;
}

KeyPair::~KeyPair() { EVP_PKEY_free(key_); }

base::Result<KeyPair> MakeKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::string> cert_ders;
  std::vector<std::string> skipped;
  std::string_view rest = cert_pem;
  while (std::optional<PemBlock> block = DecodePem(rest, &rest)) {
    if (block->type == "CERTIFICATE") {
      cert_ders.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(block->type);
    }
  }
  if (cert_ders.empty()) {
    if (skipped.empty()) {
      return base::Status::Error("tls: failed to find any PEM data in certificate input");
    }
    if (skipped.size() == 1 && EndsWith(skipped[0], "PRIVATE KEY")) {
      return base::Status::Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return base::Status::Error(base::StrCat(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: ",
        TypeList(skipped)));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  rest = key_pem;
  for (;;) {
    key_block = DecodePem(rest, &rest);
    if (!key_block) {
      if (skipped.empty()) {
        return base::Status::Error("tls: failed to find any PEM data in key input");
      }
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return base::Status::Error(
            "tls: found a certificate rather than a key in the PEM for the private key");
      }
      return base::Status::Error(base::StrCat(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
          "after skipping PEM blocks of the following types: ",
          TypeList(skipped)));
    }
    if (key_block->type == "PRIVATE KEY" || EndsWith(key_block->type, " PRIVATE KEY")) break;
    skipped.push_back(key_block->type);
  }

  KeyPair pair;
  for (const std::string& der : cert_ders) {
    base::Result<Certificate> cert = Certificate::ParseDer(der);
    if (!cert.ok()) return cert.status();
    pair.chain_.push_back(std::move(*cert));
  }
  base::Result<EVP_PKEY*> key = ParsePrivateKey(key_block->bytes);
  if (!key.ok()) return key.status();
  pair.key_ = *key;

  const EVP_PKEY* pub = X509_get0_pubkey(pair.chain_.front().get());
  if (pub == nullptr) return base::Status::Error("tls: unknown public key algorithm");
  int pub_id = EVP_PKEY_get_base_id(pub);
  if (pub_id != EVP_PKEY_RSA && pub_id != EVP_PKEY_EC && pub_id != EVP_PKEY_ED25519) {
    return base::Status::Error("tls: unknown public key algorithm");
  }
  if (pub_id != EVP_PKEY_get_base_id(pair.key_)) {
    return base::Status::Error("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, pair.key_) != 1) {
    return base::Status::Error("tls: private key does not match public key");
  }
  ERR_clear_error();
  return pair;
}

}  // namespace x509
