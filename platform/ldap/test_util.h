/*
 * Converts between raw bytes and hex text, so that tests can state BER data readably.
 */
#ifndef PLATFORM_LDAP_TEST_UTIL_H_
#define PLATFORM_LDAP_TEST_UTIL_H_

#include <string>
#include <string_view>

namespace ldap::testing {

// "30 05 02 01" style text of bytes, for readable expectations.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that the shift gives 0 to 15; a negative char would index before the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// The bytes of hex text; blanks are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  // The high digit waiting for its partner, or -1 if there is none; a lone last digit yields no
  // byte.
  int half = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<char>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

}  // namespace ldap::testing

#endif  // PLATFORM_LDAP_TEST_UTIL_H_
