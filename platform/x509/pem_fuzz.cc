// Fuzz entry point: PEM decoding and everything built on it must survive any
// file content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/x509/certificate.h"
#include "platform/x509/key_pair.h"
#include "platform/x509/pem.h"
#include "platform/x509/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (x509::DecodePem(rest, &rest)) {
  }
  x509::TrustStore store;
  (void)store.AppendCertsFromPem(text);
  (void)x509::ServerDnsName(text);
  (void)x509::MakeKeyPair(text, text);
  return 0;
}
