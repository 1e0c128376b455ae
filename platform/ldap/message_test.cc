/*
 * Tests the message encoders against exact bytes and the decoder against messages assembled here.
 * Msg, Result, Attr and EntryOp nest into one another to build responses, including ones that are
 * wrong in a single place, and Show flattens the decoded value or error into one line to compare.
 * The last tests cut and alter a valid message byte by byte and pin down the error text for result
 * codes.
 */
#include "platform/ldap/message.h"

#include <gtest/gtest.h>

#include "platform/ldap/ber.h"
#include "platform/ldap/test_util.h"

namespace ldap {
namespace {

using ldap::testing::Bytes;
using ldap::testing::Hex;

// `op` and `controls` must be complete elements or empty. The id is not checked, which lets a test
// send -1.
std::string Msg(int id, const std::string& op, const std::string& controls = "") {
  return ber::Tlv(ber::kSequence, ber::Integer(ber::kInteger, id) + op + controls);
}

// Serves bind, search-done and extended responses alike, as they differ only in `tag`. The matched
// DN is left empty; `extra` is appended as is, so it can hold a referral, a trailing part or junk.
std::string Result(uint8_t tag, int code, std::string_view diagnostic,
                   const std::string& extra = "") {
  return ber::Tlv(tag, ber::Integer(ber::kEnumerated, code) + ber::OctetString("") +
                           ber::OctetString(diagnostic) + extra);
}

// Values are written in the order given. An empty list still produces a set, one with no content.
std::string Attr(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string set;
  for (std::string_view v : values) set += ber::OctetString(v);
  return ber::Tlv(ber::kSequence, ber::OctetString(name) + ber::Tlv(ber::kSet, set));
}

// `attributes` is a run of Attr results joined together; anything else in it makes the entry
// malformed on purpose.
std::string EntryOp(std::string_view dn, const std::string& attributes) {
  return ber::Tlv(0x64, ber::OctetString(dn) + ber::Tlv(ber::kSequence, attributes));
}

// Entries and results as one line of text, for whole-value assertions.
std::string Show(const base::Result<Response>& r) {
  if (!r.ok()) return "error: " + r.status().message();
  std::string out =
      "id " + std::to_string(r->message_id) + " op " + std::to_string(static_cast<int>(r->op));
  // Only entries are printed from `entry`. The other operations print `result`, which keeps its
  // defaults for a search reference and so shows "code 0 diag ". The operation appears in decimal:
  // 0x64 is 100.
  if (r->op == ResponseOp::kSearchResultEntry) {
    out += " dn " + r->entry.dn;
    for (const Attribute& a : r->entry.attributes) {
      out += " " + a.name + "=[";
      for (size_t i = 0; i < a.values.size(); ++i) out += (i ? "," : "") + a.values[i];
      out += "]";
    }
  } else {
    out += " code " + std::to_string(r->result.code) + " diag " + r->result.diagnostic_message;
  }
  return out;
}

TEST(MessageTest, RequestEncodings) {
  // The outer 16 is 22 bytes: 3 for the id, 2 for the bind header and 17 (11) for its body.
  EXPECT_EQ(Hex(EncodeBindRequest(1, "cn=admin", "pw")),
            "30 16 02 01 01 60 11 02 01 03 04 08 63 6e 3d 61 64 6d 69 6e 80 02 70 77");
  EXPECT_EQ(Hex(EncodeExtendedRequest(1, kStartTlsOid)),
            "30 1d 02 01 01 77 18 80 16 31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 "
            "30 30 33 37");
  EXPECT_EQ(Hex(EncodeUnbindRequest(3)), "30 05 02 01 03 42 00");

  // Scope, alias handling, limits and types_only stay at their defaults, which accounts for the
  // five zero-valued elements after the base DN.
  SearchRequest search;
  search.base_dn = "o=a";
  // The doubled parentheses leave no trace in the expected bytes: the filter part is the plain
  // equality match, a3 18.
  search.filter = "((objectClass=TRQServer))";
  search.attributes = {"networkAddress"};
  base::Result<std::string> bytes = EncodeSearchRequest(2, search);
  ASSERT_TRUE(bytes.ok()) << bytes.status().ToString();
  EXPECT_EQ(Hex(*bytes),
            "30 45 02 01 02 63 40 04 03 6f 3d 61 0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00 "
            "a3 18 04 0b 6f 62 6a 65 63 74 43 6c 61 73 73 04 09 54 52 51 53 65 72 76 65 72 "
            "30 10 04 0e 6e 65 74 77 6f 72 6b 41 64 64 72 65 73 73");

  // Lacks its closing parenthesis; the encoder must hand on the filter's failure.
  search.filter = "(objectClass=TRQServer";
  EXPECT_FALSE(EncodeSearchRequest(2, search).ok());
}

TEST(MessageTest, DecodesResponses) {
  struct Case {
    std::string bytes;
    // The complete line from Show, so a field that was decoded wrongly or wrongly left set is
    // noticed as well.
    std::string shown;
  } cases[] = {
      {Msg(1, Result(0x61, 0, "")), "id 1 op 97 code 0 diag "},
      {Msg(1, Result(0x61, 49, "invalid credentials", ber::Tlv(0x87, "creds"))),
       "id 1 op 97 code 49 diag invalid credentials"},
      // Attributes and values keep the order received; controls are skipped.
      {Msg(7, EntryOp("cn=x,o=a", Attr("b", {"2", "1"}) + Attr("a", {})),
           ber::Tlv(0xa0, ber::Tlv(ber::kSequence, ber::OctetString("1.2.3")))),
       "id 7 op 100 dn cn=x,o=a b=[2,1] a=[]"},
      {Msg(7, Result(0x65, 32, "no such entry", ber::Tlv(0xa3, ber::OctetString("ldap://h/")))),
       "id 7 op 101 code 32 diag no such entry"},
      {Msg(7, ber::Tlv(0x73, ber::OctetString("ldap://other/"))), "id 7 op 115 code 0 diag "},
      {Msg(2, Result(0x78, 0, "", ber::Tlv(0x8a, kStartTlsOid))), "id 2 op 120 code 0 diag "},
      {Msg(0, Result(0x78, 52, "going away", ber::Tlv(0x8a, "1.3.6.1.4.1.1466.20036"))),
       "id 0 op 120 code 52 diag going away"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(DecodeResponse(c.bytes)), c.shown) << Hex(c.bytes);
}

TEST(MessageTest, RejectsMalformedResponses) {
  // Valid by itself, so the first case fails only because of the one byte added after it.
  std::string entry = Msg(7, EntryOp("cn=x", Attr("a", {"1"})));
  struct Case {
    std::string bytes;
    // A fragment expected within the error. In the hex cases, "65 05 0a" announces five bytes of
    // content with one present, and "30 03 02 01 01" ends right after the message id.
    const char* error;
  } cases[] = {
      {entry + std::string(1, '\0'), "trailing bytes"},
      {Msg(-1, Result(0x65, 0, "")), "message id -1"},
      {Msg(1, Result(0x67, 0, "")), "unexpected protocol operation with tag 103"},
      {Msg(1, Result(0x65, 0, "", ber::OctetString("junk"))), "unexpected data after the result"},
      {Msg(1, EntryOp("cn=x", Attr("a", {"1"}) + ber::Integer(ber::kInteger, 1))),
       "expected tag 0x30, got 0x02"},
      {Msg(1, ber::Tlv(0x64, ber::OctetString("cn=x") +
                                 ber::Tlv(ber::kSequence,
                                          ber::Tlv(ber::kSequence,
                                                   ber::OctetString("a") +
                                                       ber::Tlv(ber::kSet, ber::Integer(2, 1)))))),
       "expected tag 0x04, got 0x02"},
      {Bytes("30 06 02 01 01 65 05 0a"), "exceeds the"},
      {Bytes("30 03 02 01 01"), "protocol operation"},
  };
  for (const Case& c : cases) {
    std::string got = Show(DecodeResponse(c.bytes));
    // A successful decode gives a line starting with "id", which contains none of the fragments,
    // so it fails here too.
    EXPECT_NE(got.find(c.error), std::string::npos) << Hex(c.bytes) << " gave " << got;
  }
}

TEST(MessageTest, CutOrAlteredBytesNeverCrash) {
  // Mixes several shapes in one message: two attributes, a pair of values, an empty value and
  // empty controls.
  std::string good =
      Msg(9,
          EntryOp("cn=srv,o=acme",
                  Attr("networkAddress", {"9#10.1.2.3", "13#ldap://h:389"}) + Attr("x", {""})),
          ber::Tlv(0xa0, ""));
  // The loops below mean something only if the unaltered message decodes.
  ASSERT_TRUE(DecodeResponse(good).ok());
  // Every proper prefix has to fail, the empty one included, because the outer length covers the
  // whole message.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeResponse(good.substr(0, n)).ok()) << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // Chosen around BER lengths: 7f is the largest one-byte length, 80 the indefinite form and 84
    // announces four length bytes. An altered byte may still decode, for instance inside a name,
    // so the outcome is not checked.
    for (int v : {0x00, 0x01, 0x7f, 0x80, 0x84, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(v);
      (void)DecodeResponse(bad);  // any outcome but a crash or an over-read
    }
  }
}

TEST(MessageTest, ResultErrorText) {
  EXPECT_EQ(ResultError({49, "", "invalid credentials"}).message(),
            "LDAP result code 49 (invalidCredentials): invalid credentials");
  // The matched DN given here must not show up, and the empty diagnostic must add no colon.
  EXPECT_EQ(ResultError({32, "o=acme", ""}).message(), "LDAP result code 32 (noSuchObject)");
  // A code without a name still shows its number.
  EXPECT_EQ(ResultError({4711, "", "x"}).message(), "LDAP result code 4711 (unknown): x");
}

}  // namespace
}  // namespace ldap
