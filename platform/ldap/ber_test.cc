/*
 * Checks the BER encoder and decoder against literal byte strings written in hex. The encoding
 * tests pin exact output at the values where the form changes, and integers are also read back
 * through Reader. The decoding tests cover long-form lengths, a table of malformed elements
 * matched by error text, and the three outcomes of ElementSize: wait, size or error.
 */
#include "platform/ldap/ber.h"

#include <gtest/gtest.h>

#include "platform/ldap/test_util.h"

namespace ldap::ber {
namespace {

using ldap::testing::Bytes;
using ldap::testing::Hex;

// 127 is the last length of the short form, 128 the first that needs a count byte, and 256 the
// first that needs two length bytes. Only the header is compared; each byte takes two digits and a
// blank, so a four-byte header is 11 characters.
TEST(BerTest, LengthForms) {
  EXPECT_EQ(Hex(Tlv(kOctetString, "")), "04 00");
  EXPECT_EQ(Hex(Tlv(kOctetString, std::string(127, 'a'))).substr(0, 5), "04 7f");
  EXPECT_EQ(Hex(Tlv(kOctetString, std::string(128, 'a'))).substr(0, 8), "04 81 80");
  EXPECT_EQ(Hex(Tlv(kOctetString, std::string(256, 'a'))).substr(0, 11), "04 82 01 00");
}

// The pairs 127/128 and -128/-129 sit on both sides of the one-byte range, where a sign byte has
// to appear.
TEST(BerTest, IntegersUseTheFewestBytesThatKeepTheSign) {
  struct Case {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "02 01 00"},      {1, "02 01 01"},       {127, "02 01 7f"},
      {128, "02 02 00 80"}, {256, "02 02 01 00"},  {-1, "02 01 ff"},
      {-128, "02 01 80"},   {-129, "02 02 ff 7f"}, {2147483647, "02 04 7f ff ff ff"},
  };
  for (const Case& c : cases) {
    std::string encoded = Integer(kInteger, c.value);
    EXPECT_EQ(Hex(encoded), c.hex) << c.value;
    Reader reader(encoded);
    base::Result<int64_t> back = reader.ExpectInteger(kInteger);
    ASSERT_TRUE(back.ok()) << c.value << ": " << back.status().ToString();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(BerTest, ReaderAcceptsLongFormLengths) {
  // Some servers always write four length bytes.
  std::string bytes = Bytes("04 84 00 00 00 02 61 62 02 01 05");
  // The reader only views `bytes`, so the string must outlive it and the views it returns.
  Reader reader(bytes);
  base::Result<std::string_view> s = reader.Expect(kOctetString);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ(*s, "ab");
  base::Result<int64_t> i = reader.ExpectInteger(kInteger);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, 5);
  EXPECT_TRUE(reader.empty());
}

TEST(BerTest, ReaderRejectsMalformedElements) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"04", "truncated element header"},
      {"04 82 01", "truncated element header"},
      {"04 03 61 62", "element length 3 exceeds the 2 bytes present"},
      {"04 84 ff ff ff ff 61", "exceeds the 1 bytes present"},
      {"30 80 00 00", "indefinite length"},
      {"04 85 00 00 00 00 01 61", "length field of 5 bytes"},
      {"1f 01 00", "high tag number"},
      {"02 00", "integer of 0 bytes"},
      {"02 09 01 02 03 04 05 06 07 08 09", "integer of 9 bytes"},
      {"01 02 00 00", "boolean of 2 bytes"},
      {"05 00", "expected tag"},
  };
  for (const Case& c : cases) {
    std::string bytes = Bytes(c.hex);
    Reader reader(bytes);
    base::Status s;
    // The first byte picks the typed read, so that the size checks on integer and boolean contents
    // are reached. Everything else goes through Expect, where header errors come up before the tag
    // is compared; 05 00 has a valid header and fails on its tag.
    if (bytes.size() > 0 && bytes[0] == 0x02) {
      s = reader.ExpectInteger(kInteger).status();
    } else if (bytes.size() > 0 && bytes[0] == 0x01) {
      s = reader.ExpectBoolean(kBoolean).status();
    } else {
      s = reader.Expect(bytes[0] == 0x30 ? kSequence : kOctetString).status();
    }
    EXPECT_NE(s.message().find(c.error), std::string::npos) << c.hex << " gave " << s.ToString();
  }
}

TEST(BerTest, ElementSizeWaitsForTheHeaderAndBoundsTheLength) {
  // Folds the three outcomes into one string. The temporary from Bytes() may die after the call,
  // as ElementSize returns a number and no view.
  auto size = [](std::string_view hex, size_t max) {
    base::Result<std::optional<size_t>> r = ElementSize(Bytes(hex), max);
    if (!r.ok()) return r.status().ToString();
    return r->has_value() ? std::to_string(**r) : std::string("more");
  };
  EXPECT_EQ(size("", 100), "more");
  EXPECT_EQ(size("30", 100), "more");
  EXPECT_EQ(size("30 84 00 00", 100), "more");
  EXPECT_EQ(size("30 05", 100), "7");
  EXPECT_EQ(size("30 82 01 00", 1000), "260");
  // The limit covers header and contents: 0x64 is 100, plus two header bytes makes 102.
  EXPECT_EQ(size("30 64", 100), "ber: element of 102 bytes exceeds the limit of 100 bytes");
  EXPECT_EQ(size("30 84 7f ff ff ff", kMaxMessageSize),
            "ber: element of 2147483653 bytes exceeds the limit of 4194304 bytes");
  EXPECT_EQ(size("30 80", 100), "ber: indefinite length not allowed");
}

}  // namespace
}  // namespace ldap::ber
