/*
 * Turns LDAP requests into BER bytes and received bytes into a Response. The encoders build an
 * operation body, tag it and let Message add the id and the outer sequence; a search also runs its
 * filter text through CompileFilter first. DecodeResponse peels off the same envelope, then picks
 * a body decoder by operation tag: DecodeResult followed by SkipTrailing for results, DecodeEntry
 * for search entries. No state is kept between calls, so matching responses to requests by message
 * id is left to the caller.
 */
#include "platform/ldap/message.h"

#include <limits>

#include "platform/base/str_util.h"
#include "platform/ldap/ber.h"
#include "platform/ldap/filter.h"

namespace ldap {

using base::Result;
using base::Status;

namespace {

// The second argument tells whether the content is itself made of BER elements. Unbind has empty
// content and is therefore primitive, 0x42, while bind is constructed, 0x60.
constexpr uint8_t kBindRequest = ber::Application(0, true);
constexpr uint8_t kUnbindRequest = ber::Application(2, false);
constexpr uint8_t kSearchRequest = ber::Application(3, true);
constexpr uint8_t kExtendedRequest = ber::Application(23, true);
constexpr uint8_t kControls = ber::Context(0, true);
constexpr uint8_t kReferral = ber::Context(3, true);

// `protocol_op` must already be a complete element with tag and length. For an unbind with id 3,
// the content is 02 01 03 42 00, five bytes, so the message is 30 05 02 01 03 42 00.
std::string Message(int32_t message_id, std::string_view protocol_op) {
  return ber::Tlv(ber::kSequence,
                  ber::Integer(ber::kInteger, message_id) + std::string(protocol_op));
}

Status Malformed(std::string_view what, const Status& cause) {
  return Status::Error(base::StrCat("ldap: malformed ", what, ": ", cause.message()));
}

// LDAPResult, the components shared by the bind, search-done and extended
// responses; `reader` is left at whatever follows them.
Status DecodeResult(ber::Reader* reader, LdapResult* out) {
  Result<int64_t> code = reader->ExpectInteger(ber::kEnumerated);
  if (!code.ok()) return code.status();
  Result<std::string_view> matched = reader->Expect(ber::kOctetString);
  if (!matched.ok()) return matched.status();
  Result<std::string_view> diagnostic = reader->Expect(ber::kOctetString);
  if (!diagnostic.ok()) return diagnostic.status();
  // Optional, and it has to be consumed here: left in the reader, it would be taken for unexpected
  // data by SkipTrailing.
  if (reader->PeekTag() == kReferral) {
    Result<ber::Element> referral = reader->Next();  // skipped
    if (!referral.ok()) return referral.status();
  }
  // Nothing is stored until all parts have parsed, so `out` is unchanged on failure. The strings
  // are copied because the views point into the caller's bytes.
  out->code = *code;
  out->matched_dn = std::string(*matched);
  out->diagnostic_message = std::string(*diagnostic);
  return Status::Ok();
}

// Skips the optional response-specific parts that follow an LDAPResult
// ([7] serverSaslCreds, [10] responseName, [11] responseValue), each at most
// once and in order.
Status SkipTrailing(ber::Reader* reader, std::initializer_list<uint8_t> allowed) {
  // One pass over the tags enforces the order. With [10] and [11] allowed, input holding [11] and
  // then [10] has its [11] skipped at the second step; the [10] stays in the reader and fails the
  // check below. A repeated tag fails the same way.
  for (uint8_t tag : allowed) {
    if (reader->PeekTag() == tag) {
      Result<ber::Element> skipped = reader->Next();
      if (!skipped.ok()) return skipped.status();
    }
  }
  if (!reader->empty()) return Status::Error("ldap: unexpected data after the result");
  return Status::Ok();
}

// Fills `out` as it goes, so after a failure it may hold some of the attributes; DecodeResponse
// then returns the error and drops the entry.
Status DecodeEntry(std::string_view contents, Entry* out) {
  ber::Reader reader(contents);
  Result<std::string_view> dn = reader.Expect(ber::kOctetString);
  if (!dn.ok()) return dn.status();
  Result<std::string_view> attributes = reader.Expect(ber::kSequence);
  if (!attributes.ok()) return attributes.status();
  if (!reader.empty()) return Status::Error("ldap: unexpected data after the attributes");
  out->dn = std::string(*dn);
  ber::Reader list(*attributes);
  while (!list.empty()) {
    Result<std::string_view> partial = list.Expect(ber::kSequence);
    if (!partial.ok()) return partial.status();
    ber::Reader attribute(*partial);
    Result<std::string_view> type = attribute.Expect(ber::kOctetString);
    if (!type.ok()) return type.status();
    Result<std::string_view> values = attribute.Expect(ber::kSet);
    if (!values.ok()) return values.status();
    if (!attribute.empty()) return Status::Error("ldap: unexpected data after the values");
    // The reference stays valid while the values are added, as the attribute vector grows again
    // only in the next round of the outer loop.
    Attribute& a = out->attributes.emplace_back();
    a.name = std::string(*type);
    ber::Reader set(*values);
    // An empty set is accepted and leaves the attribute with a name and no values, which is what a
    // types-only search returns.
    while (!set.empty()) {
      Result<std::string_view> value = set.Expect(ber::kOctetString);
      if (!value.ok()) return value.status();
      a.values.emplace_back(*value);
    }
  }
  return Status::Ok();
}

}  // namespace

std::string EncodeBindRequest(int32_t message_id, std::string_view name,
                              std::string_view password) {
  // The 3 is the protocol version. For "cn=admin" and "pw" the body has 3 + 10 + 4 = 17 bytes,
  // giving the header 60 11.
  std::string body = ber::Integer(ber::kInteger, 3) + ber::OctetString(name) +
                     ber::Tlv(ber::Context(0, false), password);  // simple authentication
  return Message(message_id, ber::Tlv(kBindRequest, body));
}

Result<std::string> EncodeSearchRequest(int32_t message_id, const SearchRequest& request) {
  // Compiled before anything is built, so a bad filter yields its own error and no partial
  // message.
  Result<std::string> filter = CompileFilter(request.filter);
  if (!filter.ok()) return filter;
  std::string attributes;
  // Each name becomes its own element. With no names the sequence is still written, but empty,
  // which in LDAP asks for all user attributes.
  for (const std::string& a : request.attributes) attributes += ber::OctetString(a);
  // The order is fixed by the protocol, since most of these fields share universal tags and are
  // told apart by position. `*filter` goes in without a wrapper because it is already a complete
  // element.
  std::string body = ber::OctetString(request.base_dn) +
                     ber::Integer(ber::kEnumerated, static_cast<int>(request.scope)) +
                     ber::Integer(ber::kEnumerated, static_cast<int>(request.deref_aliases)) +
                     ber::Integer(ber::kInteger, request.size_limit) +
                     ber::Integer(ber::kInteger, request.time_limit) +
                     ber::Boolean(ber::kBoolean, request.types_only) + *filter +
                     ber::Tlv(ber::kSequence, attributes);
  return Message(message_id, ber::Tlv(kSearchRequest, body));
}

std::string EncodeExtendedRequest(int32_t message_id, std::string_view request_name) {
  // The name is carried under context tag 0. No request value is written, so this suits operations
  // such as StartTLS that take none.
  return Message(message_id,
                 ber::Tlv(kExtendedRequest, ber::Tlv(ber::Context(0, false), request_name)));
}

std::string EncodeUnbindRequest(int32_t message_id) {
  return Message(message_id, ber::Tlv(kUnbindRequest, ""));
}

// The readers work on views into `bytes`; whatever goes into the Response is copied, so the result
// does not depend on the buffer afterwards.
Result<Response> DecodeResponse(std::string_view bytes) {
  ber::Reader outer(bytes);
  Result<std::string_view> message = outer.Expect(ber::kSequence);
  if (!message.ok()) return Malformed("message", message.status());
  // Exactly one message is expected, so a caller reading from a stream has to cut out each message
  // first.
  if (!outer.empty()) return Status::Error("ldap: malformed message: trailing bytes");

  ber::Reader reader(*message);
  Result<int64_t> id = reader.ExpectInteger(ber::kInteger);
  if (!id.ok()) return Malformed("message id", id.status());
  // Checked on the 64-bit value, before the cast to int32_t below could change it. Zero is
  // allowed, as servers use it for unsolicited notifications.
  if (*id < 0 || *id > std::numeric_limits<int32_t>::max()) {
    return Status::Error(base::StrCat("ldap: malformed message: message id ", *id));
  }
  Result<ber::Element> op = reader.Next();
  if (!op.ok()) return Malformed("protocol operation", op.status());
  if (reader.PeekTag() == kControls) {
    Result<ber::Element> controls = reader.Next();  // skipped
    if (!controls.ok()) return Malformed("controls", controls.status());
  }
  if (!reader.empty()) return Status::Error("ldap: malformed message: trailing data");

  Response response;
  response.message_id = static_cast<int32_t>(*id);
  // The enum has a fixed underlying type, so a tag without an enumerator is still a valid value
  // and reaches the default branch.
  response.op = static_cast<ResponseOp>(op->tag);
  ber::Reader body(op->contents);
  // Keeps its initial, successful state for the operations whose body is not looked at.
  Status s;
  switch (response.op) {
    case ResponseOp::kBindResponse:
      s = DecodeResult(&body, &response.result);
      if (s.ok()) s = SkipTrailing(&body, {ber::Context(7, false)});
      break;
    case ResponseOp::kSearchResultDone:
      s = DecodeResult(&body, &response.result);
      // The empty list means nothing may follow the result of a search.
      if (s.ok()) s = SkipTrailing(&body, {});
      break;
    case ResponseOp::kExtendedResponse:
      s = DecodeResult(&body, &response.result);
      if (s.ok()) s = SkipTrailing(&body, {ber::Context(10, false), ber::Context(11, false)});
      break;
    case ResponseOp::kSearchResultEntry: s = DecodeEntry(op->contents, &response.entry); break;
    case ResponseOp::kSearchResultReference:
    case ResponseOp::kIntermediateResponse: break;  // not looked at
    default:
      return Status::Error(
          base::StrCat("ldap: unexpected protocol operation with tag ", static_cast<int>(op->tag)));
  }
  if (!s.ok()) return Malformed("response", s);
  return response;
}

// Takes the full 64-bit code as decoded, since a server may send any number. Gaps such as 9 and 15
// give "unknown". The views refer to string literals and never expire.
std::string_view ResultCodeName(int64_t code) {
  switch (code) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 4: return "sizeLimitExceeded";
    case 5: return "compareFalse";
    case 6: return "compareTrue";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 10: return "referral";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 14: return "saslBindInProgress";
    case 16: return "noSuchAttribute";
    case 17: return "undefinedAttributeType";
    case 18: return "inappropriateMatching";
    case 19: return "constraintViolation";
    case 20: return "attributeOrValueExists";
    case 21: return "invalidAttributeSyntax";
    case 32: return "noSuchObject";
    case 33: return "aliasProblem";
    case 34: return "invalidDNSyntax";
    case 36: return "aliasDereferencingProblem";
    case 48: return "inappropriateAuthentication";
    case 49: return "invalidCredentials";
    case 50: return "insufficientAccessRights";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 54: return "loopDetect";
    case 64: return "namingViolation";
    case 65: return "objectClassViolation";
    case 66: return "notAllowedOnNonLeaf";
    case 67: return "notAllowedOnRDN";
    case 68: return "entryAlreadyExists";
    case 69: return "objectClassModsProhibited";
    case 71: return "affectsMultipleDSAs";
    case 80: return "other";
    default: return "unknown";
  }
}

// Builds an error even for code 0, so callers test the code first. The matched DN is left out of
// the text.
Status ResultError(const LdapResult& result) {
  std::string text =
      base::StrCat("LDAP result code ", result.code, " (", ResultCodeName(result.code), ")");
  // Without a diagnostic the text ends after the name, with no dangling colon.
  if (!result.diagnostic_message.empty()) base::StrAppend(&text, ": ", result.diagnostic_message);
  return Status::Error(std::move(text));
}

}  // namespace ldap
