#include "platform/x509/trust_store.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/x509/certificate.h"
#include "platform/x509/pem.h"

namespace x509 {

TrustStore::TrustStore() : store_(X509_STORE_new()) {}

TrustStore::TrustStore(TrustStore&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)) {}

TrustStore& TrustStore::operator=(TrustStore&& other) noexcept {
  if (this != &other) {
    X509_STORE_free(store_);
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

int TrustStore::AppendCertsFromPem(std::string_view pem) {
  int added = 0;
  std::string_view rest = pem;
  while (!rest.empty()) {
    std::optional<PemBlock> block = DecodePem(rest, &rest);
    if (!block) break;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    base::Result<Certificate> cert = Certificate::ParseDer(block->bytes);
    if (!cert.ok()) continue;
    // A duplicate is refused by old OpenSSL versions and accepted by newer
    // ones; either way the certificate is in the store afterwards.
    X509_STORE_add_cert(store_, cert->get());
    // OpenSSL fills a certificate's cached extension data (key identifiers,
    // purposes) on first use and checks for it without a lock; doing it here,
    // before the store is shared, keeps concurrent handshakes from racing
    // on it.
    X509_check_purpose(cert->get(), -1, 0);
    ++added;
  }
  return added;
}

int TrustStore::size() const {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

base::Result<TrustStore> LoadTrustStore(env::Env& env, const std::string& dir,
                                        const TrustStoreHooks& hooks) {
  std::vector<std::string> names;
  base::Result<base::UniqueFd> opened = env.OpenDir(dir);
  base::Status listed = opened.ok() ? env.ScanDirAt(opened->get(), dir,
                                                    [&names](env::DirEntry& e) {
                                                      names.push_back(std::move(e.name));
                                                      return true;
                                                    })
                                    : opened.status();
  if (!listed.ok()) {
    if (hooks.on_list_error) hooks.on_list_error(dir, listed);
    return listed;
  }
  // std::string compares as unsigned bytes: ascending byte order.
  std::sort(names.begin(), names.end());

  TrustStore store;
  for (const std::string& name : names) {
    const std::string path = dir + name;
    base::Result<std::string> content = env.ReadFile(path);
    if (!content.ok()) {
      if (hooks.on_read_error) hooks.on_read_error(path, content.status());
      return content.status();
    }
    if (hooks.on_file_read) hooks.on_file_read(path);
    store.AppendCertsFromPem(*content);
  }
  return store;
}

}  // namespace x509
