#ifndef PLATFORM_LDAP_FILTER_H_
#define PLATFORM_LDAP_FILTER_H_

#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace ldap {

// Deepest nesting of and/or/not a filter may have; deeper text is refused
// rather than risking the stack.
inline constexpr int kMaxFilterDepth = 64;

// Compiles the text form of a search filter (RFC 4515) into the BER encoding
// of the Filter of a SearchRequest (RFC 4511 section 4.5.1.7).
//
// Supported: and (&), or (|), not (!), equality (=), presence (=*),
// substrings (with * in the value), >=, <=, ~= and extensible matches
// (attr:dn:rule:=value). Assertion values take \XX escapes (two hex digits);
// "(", ")", "*" and "\" must be escaped inside them.
//
// A filter wrapped in one more pair of parentheses, "((cn=a))", denotes the
// same filter as "(cn=a)" and compiles to the same bytes.
//
// Fails with a text naming the position for malformed input, including
// trailing text after the filter and empty and/or lists.
base::Result<std::string> CompileFilter(std::string_view text);

}  // namespace ldap

#endif  // PLATFORM_LDAP_FILTER_H_
