/*
 * Turns the text form of a search filter, such as "(&(a=1)(!(b=2)))", into the BER bytes of an
 * LDAP Filter. A recursive descent parser moves one shared offset through the text: Filter takes
 * the parentheses, Component handles and/or/not or hands over to Item, and Item splits attribute,
 * operator and value. Each level returns a finished element for the level above to wrap, so the
 * encoding grows from the inside out. The first error ends the parse.
 */
#include "platform/ldap/filter.h"

#include <vector>

#include "platform/base/str_util.h"
#include "platform/ldap/ber.h"

namespace ldap {

using base::Result;
using base::Status;

namespace {

// Filter CHOICE tags (RFC 4511 section 4.5.1).
constexpr uint8_t kAnd = ber::Context(0, true);
constexpr uint8_t kOr = ber::Context(1, true);
constexpr uint8_t kNot = ber::Context(2, true);
constexpr uint8_t kEquality = ber::Context(3, true);
constexpr uint8_t kSubstrings = ber::Context(4, true);
constexpr uint8_t kGreaterOrEqual = ber::Context(5, true);
constexpr uint8_t kLessOrEqual = ber::Context(6, true);
// Primitive, unlike the others: the contents are the attribute description's own bytes, with no
// element nested inside.
constexpr uint8_t kPresent = ber::Context(7, false);
constexpr uint8_t kApprox = ber::Context(8, true);
constexpr uint8_t kExtensible = ber::Context(9, true);

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// descr / numericoid, RFC 4512 section 1.4.
bool IsOid(std::string_view s) {
  if (s.empty()) return false;
  if (IsAlpha(s[0])) {
    for (char c : s) {
      if (!IsKeyChar(c)) return false;
    }
    return true;
  }
  // number *( "." number ), number without leading zeros.
  size_t i = 0;
  int numbers = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // Catches an empty number, as in "1..2" or "1.". Must come before s[start] is read, since
    // start may equal s.size() here.
    if (i == start) return false;
    if (s[start] == '0' && i - start > 1) return false;
    ++numbers;
    if (i == s.size()) return numbers >= 2;
    if (s[i] != '.') return false;
    ++i;
  }
}

// attributetype *( ";" option ), RFC 4512 section 2.5.
bool IsAttributeDescription(std::string_view s) {
  size_t semi = s.find(';');
  if (!IsOid(s.substr(0, semi))) return false;
  while (semi != std::string_view::npos) {
    // In "cn;lang-en;x" semi is 2 and next is 10, so the option is the 7 characters "lang-en". A
    // trailing ";" yields an empty option and is refused.
    size_t next = s.find(';', semi + 1);
    std::string_view option = s.substr(
        semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1);
    if (option.empty()) return false;
    for (char c : option) {
      if (!IsKeyChar(c)) return false;
    }
    semi = next;
  }
  return true;
}

// Keeps only a view of the text, which must outlive it. Good for one Run, as pos_ is never
// rewound.
class Compiler {
 public:
  explicit Compiler(std::string_view text) : text_(text) {}

  Result<std::string> Run() {
    Result<std::string> filter = Filter(0);
    if (!filter.ok()) return filter;
    // Filter stops after its own closing parenthesis, so "(a=b)(c=d)" gets here with the second
    // filter unread.
    if (pos_ != text_.size()) return Fail("unexpected text after the filter");
    return filter;
  }

 private:
  // The offset is pos_, in bytes from 0. Checks made after ItemText therefore point at the item's
  // closing ")": "(1x=a)" fails at offset 5, not 1.
  Status Fail(std::string_view what) const {
    return Status::Error(
        base::StrCat("ldap: bad search filter \"", text_, "\" at offset ", pos_, ": ", what));
  }

  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // filter = "(" filtercomp ")", or one more pair around a filter.
  Result<std::string> Filter(int depth) {
    // Bounds the recursion, and so the stack, whatever the input. Redundant pairs of parentheses
    // count as levels too; a depth equal to the maximum still passes.
    if (depth > kMaxFilterDepth) return Fail("filter nested too deeply");
    if (!At('(')) return Fail("expected \"(\"");
    ++pos_;
    Result<std::string> inner = At('(') ? Filter(depth + 1) : Component(depth);
    if (!inner.ok()) return inner;
    if (!At(')')) return Fail("expected \")\"");
    ++pos_;
    return inner;
  }

  Result<std::string> Component(int depth) {
    if (At('&') || At('|')) {
      uint8_t tag = At('&') ? kAnd : kOr;
      ++pos_;
      std::string members;
      if (!At('(')) return Fail("and/or needs at least one filter");
      while (At('(')) {
        Result<std::string> member = Filter(depth + 1);
        if (!member.ok()) return member;
        members += *member;
      }
      return ber::Tlv(tag, members);
    }
    if (At('!')) {
      ++pos_;
      Result<std::string> member = Filter(depth + 1);
      if (!member.ok()) return member;
      // Filter is a CHOICE, so the member keeps its own tag and is wrapped whole.
      return ber::Tlv(kNot, *member);
    }
    return Item();
  }

  // The text up to the closing ")" of the item; "(" is not allowed in it.
  Result<std::string_view> ItemText() {
    size_t start = pos_;
    // Stops on the ")" without consuming it, which is left to Filter. A parenthesis inside a value
    // must be written \28 or \29, and those are decoded only later.
    while (pos_ < text_.size() && text_[pos_] != ')') {
      if (text_[pos_] == '(') return Fail("unescaped \"(\" in an item");
      ++pos_;
    }
    if (pos_ == text_.size()) return Fail("missing \")\"");
    return text_.substr(start, pos_ - start);
  }

  // Decodes \XX escapes. Unescaped "*" is the caller's business: it is
  // refused here.
  Result<std::string> Value(std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '*') return Fail("unescaped \"*\" in a value");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // Both digits must exist: with i at 0, "\2a" has size 3 and passes, "\2" has size 2 and
      // fails.
      if (i + 2 >= raw.size()) return Fail("\\ must be followed by two hex digits");
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return Fail("\\ must be followed by two hex digits");
      // "\2a" gives 2 * 16 + 10 = 42, a literal "*". Any byte can result, zero included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return out;
  }

  Result<std::string> Item() {
    Result<std::string_view> item_text = ItemText();
    if (!item_text.ok()) return item_text.status();
    std::string_view item = *item_text;
    // The first "=" splits the item, so "(a=b=c)" has the value "b=c". A two-character operator
    // leaves its first character at the end of `left`.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Fail("item without \"=\"");
    std::string_view raw_value = item.substr(eq + 1);
    std::string_view left = item.substr(0, eq);

    uint8_t tag = kEquality;
    if (!left.empty() && left.back() == '~') {
      tag = kApprox;
    } else if (!left.empty() && left.back() == '>') {
      tag = kGreaterOrEqual;
    } else if (!left.empty() && left.back() == '<') {
      tag = kLessOrEqual;
    } else if (!left.empty() && left.back() == ':') {
      return Extensible(left.substr(0, left.size() - 1), raw_value);
    }
    if (tag != kEquality) left.remove_suffix(1);
    if (!IsAttributeDescription(left)) return Fail("bad attribute description");
    std::string attribute = ber::OctetString(left);

    // Only a bare "*" tests for presence; "\2a" compares with a star. After "~=", ">=" or "<=" a
    // "*" reaches Value and is refused.
    if (tag == kEquality && raw_value == "*") return ber::Tlv(kPresent, left);
    if (tag == kEquality && raw_value.find('*') != std::string_view::npos) {
      return Substrings(attribute, raw_value);
    }
    Result<std::string> value = Value(raw_value);
    if (!value.ok()) return value;
    return ber::Tlv(tag, attribute + ber::OctetString(*value));
  }

  // substring = attr "=" [initial] any [final], with "*" between the parts.
  Result<std::string> Substrings(const std::string& attribute, std::string_view raw) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Splits before unescaping, so an escaped star stays inside its piece.
    for (size_t star; (star = raw.find('*', start)) != std::string_view::npos; start = star + 1) {
      pieces.push_back(raw.substr(start, star - start));
    }
    pieces.push_back(raw.substr(start));
    std::string parts;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].empty()) continue;
      Result<std::string> value = Value(pieces[i]);
      if (!value.ok()) return value;
      // Position decides: "a*b*c" gives initial a, any b, final c, while "*b*" splits into "",
      // "b", "" and gives just any b. The caller saw at least one star, so piece 0 is never also
      // the last.
      int choice = i == 0 ? 0 : (i + 1 == pieces.size() ? 2 : 1);  // initial, any, final
      parts += ber::Tlv(ber::Context(choice, false), *value);
    }
    return ber::Tlv(kSubstrings, attribute + ber::Tlv(ber::kSequence, parts));
  }

  // extensible = ( attr [":dn"] [":" matchingrule] ":=" value )
  //            / ( [":dn"] ":" matchingrule ":=" value ), with the final
  // ":" already cut off `left`.
  Result<std::string> Extensible(std::string_view left, std::string_view raw_value) {
    // "cn:dn:2.4.6" splits into "cn", "dn" and "2.4.6"; ":2.4.6" into an empty type and a rule.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t colon; (colon = left.find(':', start)) != std::string_view::npos;
         start = colon + 1) {
      parts.push_back(left.substr(start, colon - start));
    }
    parts.push_back(left.substr(start));
    std::string_view type = parts[0];
    bool dn = false;
    std::string_view rule;
    size_t i = 1;
    if (i < parts.size() && parts[i] == "dn") {
      dn = true;
      ++i;
    }
    if (i < parts.size()) rule = parts[i++];
    // Something is left over after type, "dn" and rule, as the "c" in "a:b:c".
    if (i != parts.size()) return Fail("bad extensible match");
    if (!type.empty() && !IsAttributeDescription(type)) return Fail("bad attribute description");
    if (type.empty() && rule.empty()) return Fail("extensible match needs a type or a rule");
    if (!rule.empty() && !IsOid(rule)) return Fail("bad matching rule");
    Result<std::string> value = Value(raw_value);
    if (!value.ok()) return value;
    std::string body;
    // The fields must go out in this order, that of the sequence's definition. The dn flag
    // defaults to false, so it is written only when true.
    if (!rule.empty()) body += ber::Tlv(ber::Context(1, false), rule);
    if (!type.empty()) body += ber::Tlv(ber::Context(2, false), type);
    body += ber::Tlv(ber::Context(3, false), *value);
    if (dn) body += ber::Boolean(ber::Context(4, false), true);
    return ber::Tlv(kExtensible, body);
  }

  const std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> CompileFilter(std::string_view text) { return Compiler(text).Run(); }

}  // namespace ldap
