#ifndef PLATFORM_LDAP_BER_H_
#define PLATFORM_LDAP_BER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"

// The subset of BER (X.690) that LDAP uses (RFC 4511 section 5.1): one-byte
// tags, definite lengths, primitive OCTET STRING/INTEGER/ENUMERATED/BOOLEAN.
namespace ldap::ber {

// The largest element the decoder accepts, the whole LDAPMessage included.
// Our searches ask for one attribute of one entry; a 4 MiB answer is far
// beyond anything a sound directory server sends, and the bound caps what a
// hostile or broken peer can make us allocate.
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;

// Universal tags.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;

// [APPLICATION n] and [n] (context-specific) tags.
constexpr uint8_t Application(int n, bool constructed) {
  return static_cast<uint8_t>(0x40 | (constructed ? 0x20 : 0) | n);
}
constexpr uint8_t Context(int n, bool constructed) {
  return static_cast<uint8_t>(0x80 | (constructed ? 0x20 : 0) | n);
}

// Encoding. Each function returns one complete element (tag, length,
// contents); constructed elements are made by concatenating their members
// and wrapping them with Tlv().
std::string Tlv(uint8_t tag, std::string_view contents);
std::string Integer(uint8_t tag, int64_t value);
std::string Boolean(uint8_t tag, bool value);
inline std::string OctetString(std::string_view value) { return Tlv(kOctetString, value); }

// One decoded element; `contents` points into the decoded buffer.
struct Element {
  uint8_t tag = 0;
  std::string_view contents;
};

// How long the element at the start of `prefix` is in total, once enough of
// its header has arrived: nullopt while the header is incomplete. Fails on a
// header no LDAP peer may send (high tag numbers, indefinite or over-long
// lengths) and on elements larger than `max_size`.
base::Result<std::optional<size_t>> ElementSize(std::string_view prefix, size_t max_size);

// Reads the elements of one constructed element (or of a whole buffer) in
// turn. Every length is checked against the bytes that are present, so no
// input makes it read out of bounds or allocate; the first error sticks.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }
  // The tag of the next element; nullopt at the end.
  std::optional<uint8_t> PeekTag() const;

  // The next element, whatever its tag.
  base::Result<Element> Next();
  // The next element, which must carry `tag`; its contents.
  base::Result<std::string_view> Expect(uint8_t tag);
  // An INTEGER or ENUMERATED (by `tag`) that fits in 64 bits.
  base::Result<int64_t> ExpectInteger(uint8_t tag);
  base::Result<bool> ExpectBoolean(uint8_t tag);

 private:
  std::string_view rest_;
};

}  // namespace ldap::ber

#endif  // PLATFORM_LDAP_BER_H_
