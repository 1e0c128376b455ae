/*
 * Checks the JSON form of the registration request and the decoding of its answer, each with a
 * table of inputs and expected texts and no server involved.
 */
#include "telemetry/agent/starthttp/registration.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

// Raw string literals don't process escapes, so the expected bytes 0x7f and 0xc3 0xa9 stand in
// ordinary literals joined in between; both pass through unescaped.
TEST(RegisterAgentReqTest, CompactBodyWithEscapes) {
  struct Case {
    RegisterAgentReq req;
    std::string want;
  } cases[] = {
      {{"srv", "dns.example:8000", "6f1c"},
       R"({"name":"srv","host":"dns.example:8000","guid":"6f1c"})"},
      {{"", ":", ""}, R"({"name":"","host":":","guid":""})"},
      {{"a<b>&c", "q\"\\/", "\n\r\t\x01\x7f"},
       R"({"name":"a\u003cb\u003e\u0026c","host":"q\"\\/","guid":"\n\r\t\u0001)"
       "\x7f"
       R"("})"},
      {{"\xe2\x80\xa8\xe2\x80\xa9", "\xff", "\xc3\xa9"},
       R"({"name":"\u2028\u2029","host":"\ufffd","guid":")"
       "\xc3\xa9"
       R"("})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeRegisterAgentReq(c.req), c.want);
}

TEST(RegisterAgentRespTest, Decoding) {
  struct Case {
    std::string body;
    std::string want;  // "ok:<opt-in>" or "error"
  } cases[] = {
      {R"({"opt-in":"yes"})", "ok:yes"},
      {R"({"OPT-IN":"Yes"})", "ok:Yes"},
      {R"( {"other":1,"opt-in":null} )", "ok:"},
      {"{}", "ok:"},
      {"null", "ok:"},
      {"", "error"},
      {R"({"opt-in":5})", "error"},
      {R"({"opt-in":true})", "error"},
      {R"(["yes"])", "error"},
      {R"("yes")", "error"},
      {R"({"opt-in":"yes"} x)", "error"},
  };
  for (const Case& c : cases) {
    base::Result<RegisterAgentResp> r = DecodeRegisterAgentResp(c.body);
    // Folds status and value into one string, so "ok:" is a success with an empty opt-in and can't
    // be confused with a failure.
    EXPECT_EQ(r.ok() ? "ok:" + r->OptIn : "error", c.want) << c.body;
  }
}

}  // namespace
}  // namespace agent
