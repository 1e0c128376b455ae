#include "telemetry/dolv/discover/typed_name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dolv {
namespace {

std::string Dn(std::string_view fdn) {
  base::Result<std::string> dn = GetFdnLdapFormat(fdn);
  return dn.ok() ? *dn : "error: " + dn.status().message();
}

struct NameCase {
  std::string fdn;  // a backslash written "\\" here is one byte
  std::string dn;
};

TEST(TypedNameTest, ConvertsTypedNamesToDns) {
  const NameCase cases[] = {
      {".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", "CN=SRV1,OU=servers,O=acme"},
      {".CN=SRV1.O=acme.T=ACME-TREE.", "CN=SRV1,O=acme"},
      {".CN=a\\.b.O=acme.T=ACME-TREE.", "CN=a\\.b,O=acme"},  // escaped point stays
      {".CN=a\\\\.O=acme.T=ACME-TREE.",
       "CN=a\\\\,O=acme"},  // point after two backslashes separates
      {".CN=a\\\\\\.b.O=acme.T=T.", "CN=a\\\\\\,b,O=acme"},  // three: only two bytes are looked at
      {".CN=SRV1..O=acme.T=ACME-TREE.", "CN=SRV1,,O=acme"},  // empty component
      {".CN=SRV1.T=ACME-TREE.", "CN=SRV1"},
      {".CN=SRV1.", "CN=SRV1"},                    // a single component stays
      {".CN=SRV1.O=acme.T=ACME-TREE", "CN=SRV1"},  // no final point: tail dropped, then O=acme
      {"CN=SRV1.O=acme.T=X.", "N=SRV1,O=acme"},    // first byte skipped, whatever it is
      {"XCN=SRV1.T=X.", "CN=SRV1"},
      {".CN=SRV1", ""},  // no separator after the first byte
      {".", ""},
      {"..", ""},                 // one empty component
      {"...", ""},                // two empty ones, the last dropped
      {"\\.CN=a.T=T.", ".CN=a"},  // the point at 1 has only the skipped byte in front
      {".\\.CN=a.T=T.", "\\.CN=a"},
      {".CN=srv.example.O=acme.T=T.",
       "CN=srv,example,O=acme"},                       // an unescaped point in a name cuts it
      {".CN=SRV1.ou=a,o=b.T=T.", "CN=SRV1,ou=a,o=b"},  // commas copied unchanged
      {".cn=Srv 1 .O=\xc3\xa9t\xc3\xa9.T=T.",
       "cn=Srv 1 ,O=\xc3\xa9t\xc3\xa9"},  // case, blanks, bytes kept
      {std::string(".CN=a\0b.T=T.", 12), std::string("CN=a\0b", 6)},
      {"", "error: FDN is empty"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(Dn(c.fdn), c.dn) << "FDN: " << c.fdn;
}

TEST(TypedNameTest, SplitKeepsComponentsByteForByte) {
  using List = std::vector<std::string>;
  EXPECT_EQ(SplitFDN(".CN=a\\.b.OU=x.O=acme.T=T."), (List{"CN=a\\.b", "OU=x", "O=acme"}));
  EXPECT_EQ(SplitFDN(".CN=SRV1..T=T."), (List{"CN=SRV1", ""}));
  EXPECT_EQ(SplitFDN(".."), (List{""}));
  EXPECT_EQ(SplitFDN(".T=T."), (List{"T=T"}));
  EXPECT_EQ(SplitFDN(""), List{});
  EXPECT_EQ(SplitFDN("x"), List{});
}

}  // namespace
}  // namespace dolv
