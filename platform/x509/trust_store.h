#ifndef PLATFORM_X509_TRUST_STORE_H_
#define PLATFORM_X509_TRUST_STORE_H_

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/status.h"

typedef struct x509_store_st X509_STORE;  // from <openssl/types.h>

namespace env {
class Env;
}

namespace x509 {

// A private set of trusted CA certificates: an owned OpenSSL X509_STORE that
// starts empty (the system's CA certificates are never part of it). Move-only.
// Once filled it may be used for verification from several threads.
class TrustStore {
 public:
  TrustStore();  // empty
  TrustStore(TrustStore&& other) noexcept;
  TrustStore& operator=(TrustStore&& other) noexcept;
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // Adds every PEM block of `pem` whose label is "CERTIFICATE", that carries
  // no header lines and whose content parses as a DER X.509 certificate.
  // Other blocks are skipped without a word. Returns the number added
  // (a certificate already present counts as added). Not thread-safe.
  int AppendCertsFromPem(std::string_view pem);

  // Number of certificates held.
  int size() const;

  // The store; owned by this object and valid while it lives. To keep it
  // beyond that (e.g. SSL_CTX_set1_cert_store) take a reference of your own.
  X509_STORE* get() const { return store_; }

 private:
  X509_STORE* store_;  // never null except in a moved-from object
};

// Observers of LoadTrustStore, each optional. InitClient logs through them;
// the directory connection passes none.
struct TrustStoreHooks {
  // The directory could not be listed; `error` is what LoadTrustStore returns.
  std::function<void(const std::string& dir, const base::Status& error)> on_list_error;
  // An entry could not be read as a file; loading ends with `error`.
  std::function<void(const std::string& path, const base::Status& error)> on_read_error;
  // An entry was read; called before its certificates are added, also when
  // it holds none.
  std::function<void(const std::string& path)> on_file_read;
};

// Builds a trust store from every entry of directory `dir` (which ends in
// "/"): entries in ascending byte order of their names, hidden names
// included ("." and ".." excluded), each at path dir + name read whole and
// passed to AppendCertsFromPem. A file without certificates adds nothing.
//
// Fails with the listing error ("open <dir>: <reason>") or with the read
// error of the first entry that can't be read as a file (a subdirectory:
// "read <path>: is a directory"; a dangling link: "open <path>: no such file
// or directory"); later entries are not read. Files are read through `env`.
base::Result<TrustStore> LoadTrustStore(env::Env& env, const std::string& dir,
                                        const TrustStoreHooks& hooks = {});

}  // namespace x509

#endif  // PLATFORM_X509_TRUST_STORE_H_
