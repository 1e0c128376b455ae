/*
 * Checks CompileFilter by comparing its output with exact bytes written as hex text. Compiled
 * turns either outcome into one string, so tables of cases can hold expected encodings or
 * fragments of error messages in the same way. The tests cover the encodings, redundant
 * parentheses, a list long enough to need a long-form length, malformed text and the nesting
 * limit.
 */
#include "platform/ldap/filter.h"

#include <gtest/gtest.h>

#include "platform/ldap/test_util.h"

namespace ldap {
namespace {

using ldap::testing::Hex;

// Folds both outcomes into one string. The two cannot be confused, because hex output holds just
// digits, a to f and blanks, while a failure starts with "error: ".
std::string Compiled(std::string_view text) {
  base::Result<std::string> r = CompileFilter(text);
  return r.ok() ? Hex(*r) : "error: " + r.status().message();
}

TEST(FilterTest, Encodings) {
  struct Case {
    const char* text;
    // The whole encoding, outer tag and length included. For "(cn=a)" the 07 counts 04 02 63 6e
    // (four bytes) plus 04 01 61 (three). In substring cases 80, 81 and 82 mark the initial,
    // middle and final pieces.
    const char* hex;
  } cases[] = {
      {"(cn=a)", "a3 07 04 02 63 6e 04 01 61"},
      {"(cn=*)", "87 02 63 6e"},
      {"(!(cn=a))", "a2 09 a3 07 04 02 63 6e 04 01 61"},
      {"(&(cn=a)(sn=b))", "a0 12 a3 07 04 02 63 6e 04 01 61 a3 07 04 02 73 6e 04 01 62"},
      {"(|(cn=a))", "a1 09 a3 07 04 02 63 6e 04 01 61"},
      // Escapes: \2a is a literal "*", not a substring match.
      {"(cn=a\\2ab)", "a3 09 04 02 63 6e 04 03 61 2a 62"},
      {"(cn=a\\28\\29\\5C\\00)", "a3 0b 04 02 63 6e 04 05 61 28 29 5c 00"},
      {"(cn= a )", "a3 09 04 02 63 6e 04 03 20 61 20"},
      {"(cn=a*b*c)", "a4 0f 04 02 63 6e 30 09 80 01 61 81 01 62 82 01 63"},
      {"(cn=a*)", "a4 09 04 02 63 6e 30 03 80 01 61"},
      {"(cn=*b*)", "a4 09 04 02 63 6e 30 03 81 01 62"},
      {"(cn=*c)", "a4 09 04 02 63 6e 30 03 82 01 63"},
      {"(cn>=5)", "a5 07 04 02 63 6e 04 01 35"},
      {"(cn<=5)", "a6 07 04 02 63 6e 04 01 35"},
      {"(cn~=x)", "a8 07 04 02 63 6e 04 01 78"},
      {"(cn:dn:2.5.13.5:=x)", "a9 14 81 08 32 2e 35 2e 31 33 2e 35 82 02 63 6e 83 01 78 84 01 ff"},
      {"(:1.2:=x)", "a9 08 81 03 31 2e 32 83 01 78"},
      {"(cn;lang-en=a)", "a3 0f 04 0a 63 6e 3b 6c 61 6e 67 2d 65 6e 04 01 61"},
      {"(2.5.4.3=a)", "a3 0c 04 07 32 2e 35 2e 34 2e 33 04 01 61"},
      {"(objectClass=TRQServer)",
       "a3 18 04 0b 6f 62 6a 65 63 74 43 6c 61 73 73 04 09 54 52 51 53 65 72 76 65 72"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compiled(c.text), c.hex) << c.text;
}

// Comparing two compiled forms avoids spelling out bytes. The first pair wraps a whole filter, the
// second wraps one member of an and list.
TEST(FilterTest, ExtraParenthesesAddNothing) {
  EXPECT_EQ(Compiled("((objectClass=TRQServer))"), Compiled("(objectClass=TRQServer)"));
  EXPECT_EQ(Compiled("(&((cn=a))(sn=b))"), Compiled("(&(cn=a)(sn=b))"));
}

TEST(FilterTest, ContainerSearchFilter) {
  std::string filter =
      "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)"
      "(objectClass=Locality)(objectClass=Domain))";
  std::string hex = Compiled(filter);
  // An ASSERT, since the offsets used below make sense only behind this three-byte header. The
  // content is 29 + 35 + 24 + 25 + 23 = 136 bytes, over the 127 a single length byte can hold, so
  // 81 announces one more length byte, 88.
  ASSERT_EQ(hex.substr(0, 8), "a1 81 88") << hex;  // five equality matches, 136 bytes
  // Each byte takes three characters with its blank, so offset 9 is the fourth byte, the start of
  // the first member.
  EXPECT_EQ(hex.substr(9, 11), "a3 1b 04 0b");
}

TEST(FilterTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    // A fragment of the message, so the position in the text can change without touching the
    // table.
    const char* error;
  } cases[] = {
      {"", "expected \"(\""},
      {"cn=a", "expected \"(\""},
      {"(cn=a", "missing \")\""},
      {"(cn=a))", "unexpected text after the filter"},
      {"(cn=a)(sn=b)", "unexpected text after the filter"},
      {"(&)", "at least one filter"},
      {"(!)", "expected \"(\""},
      {"(cn=a\\2)", "two hex digits"},
      {"(cn=a\\zz)", "two hex digits"},
      {"(cn=a\\)", "two hex digits"},
      {"(=a)", "bad attribute description"},
      {"(1cn=a)", "bad attribute description"},
      {"(c n=a)", "bad attribute description"},
      {"(cn;=a)", "bad attribute description"},
      {"(cn)", "item without \"=\""},
      {"(cn=a(b))", "unescaped \"(\""},
      {"(cn~=a*)", "unescaped \"*\""},
      {"((cn=a)", "expected \")\""},
      {"(cn:foo:bar:=a)", "bad extensible match"},
      {"(:=a)", "needs a type or a rule"},
  };
  for (const Case& c : cases) {
    std::string got = Compiled(c.text);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " gave " << got;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test: the text has to come from the failure branch of Compiled.
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.text;
  }
}

TEST(FilterTest, NestingIsBounded) {
  std::string ok, deep;
  // Thirty levels stay below kMaxFilterDepth (64), so this must compile; the outermost tag is then
  // a2, a negation.
  for (int i = 0; i < 30; ++i) ok += "(!";
  ok += "(cn=a)";
  for (int i = 0; i < 30; ++i) ok += ")";
  EXPECT_EQ(Compiled(ok).rfind("a2", 0), 0u);
  // Never closed and without an item inside, so the text is malformed as well; the depth error has
  // to be the one reported, before the end of the text is reached.
  for (int i = 0; i < 100000; ++i) deep += "(!";
  EXPECT_NE(Compiled(deep).find("nested too deeply"), std::string::npos);
  // Bare parentheses add no bytes to the encoding, yet they must count towards the depth too.
  EXPECT_NE(Compiled(std::string(100000, '(')).find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace ldap
