// Feeds arbitrary bytes to the response decoder and the stream framing, the
// code that reads what a directory server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ldap/ber.h"
#include "platform/ldap/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ldap::ber::ElementSize(bytes, ldap::ber::kMaxMessageSize);
  (void)ldap::DecodeResponse(bytes);
  // Walk the input as a flat list of elements too, descending one level.
  ldap::ber::Reader reader(bytes);
  while (!reader.empty()) {
    base::Result<ldap::ber::Element> e = reader.Next();
    if (!e.ok()) break;
    ldap::ber::Reader inner(e->contents);
    while (!inner.empty() && inner.Next().ok()) {
    }
  }
  return 0;
}
