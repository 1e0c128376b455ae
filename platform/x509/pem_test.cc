#include "platform/x509/pem.h"

#include <gtest/gtest.h>

#include <string>

namespace x509 {
namespace {

// "type|bytes|rest" for a found block, "none" otherwise.
std::string Decode(std::string_view data) {
  std::string_view rest;
  std::optional<PemBlock> block = DecodePem(data, &rest);
  if (!block) return rest == data ? "none" : "none, rest moved";
  std::string out = block->type + "|" + block->bytes + "|" + std::string(rest);
  for (const auto& [k, v] : block->headers) out += "|" + k + "=" + v;
  return out;
}

TEST(PemTest, Cases) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"plain", "-----BEGIN T-----\naGVsbG8=\n-----END T-----\nafter", "T|hello|after"},
      {"text in front", "junk\nmore\n-----BEGIN T-----\naGVsbG8=\n-----END T-----\n", "T|hello|"},
      {"no final line feed", "-----BEGIN T-----\naGVsbG8=\n-----END T-----", "T|hello|"},
      {"label with blanks",
       "-----BEGIN RSA PRIVATE KEY-----\naGk=\n-----END RSA PRIVATE KEY-----\n",
       "RSA PRIVATE KEY|hi|"},
      {"CRLF and trailing blanks", "-----BEGIN T----- \t\r\naGVs\r\nbG8=\r\n-----END T-----  \r\nx",
       "T|hello|x"},
      {"base64 split and indented", "-----BEGIN T-----\n aGVs\n\tbG8=\n-----END T-----\n",
       "T|hello|"},
      {"headers",
       "-----BEGIN T-----\nProc-Type: 4,ENCRYPTED\nDEK-Info : x \n\naGk=\n-----END T-----\n",
       "T|hi||DEK-Info=x|Proc-Type=4,ENCRYPTED"},
      {"empty block", "-----BEGIN T-----\n-----END T-----\n", "T||"},
      {"BEGIN not at line start", "x-----BEGIN T-----\naGk=\n-----END T-----\n", "none"},
      {"BEGIN line without dashes", "-----BEGIN T\naGk=\n-----END T-----\n", "none"},
      {"END label differs", "-----BEGIN T-----\naGk=\n-----END U-----\n", "none"},
      {"text after END", "-----BEGIN T-----\naGk=\n-----END T----- x\n", "none"},
      {"missing END", "-----BEGIN T-----\naGk=\n", "none"},
      {"nothing after BEGIN", "-----BEGIN T-----\n", "none"},
      {"bad base64 character", "-----BEGIN T-----\naG*k\n-----END T-----\n", "none"},
      {"missing padding", "-----BEGIN T-----\naGk\n-----END T-----\n", "none"},
      {"data after padding", "-----BEGIN T-----\naGk=aGk=\n-----END T-----\n", "none"},
      {"bad block then good one",
       "-----BEGIN T-----\n!!\n-----END T-----\n-----BEGIN U-----\naGk=\n-----END U-----\n",
       "U|hi|"},
      {"no PEM at all", "just text", "none"},
      {"empty input", "", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.data), c.want) << c.name;
  }
}

TEST(PemTest, SuccessiveBlocksThroughRest) {
  std::string data =
      "-----BEGIN A-----\nYQ==\n-----END A-----\n"
      "between\n"
      "-----BEGIN B-----\nYg==\n-----END B-----\n";
  std::string_view rest = data;
  std::string types;
  while (std::optional<PemBlock> b = DecodePem(rest, &rest)) types += b->type + b->bytes + ";";
  EXPECT_EQ(types, "Aa;Bb;");
}

}  // namespace
}  // namespace x509
