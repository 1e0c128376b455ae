#ifndef PLATFORM_LDAP_MESSAGE_H_
#define PLATFORM_LDAP_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

// LDAPv3 messages (RFC 4511) as bytes: the requests this client sends and
// the responses it understands. No I/O here.
namespace ldap {

inline constexpr char kStartTlsOid[] = "1.3.6.1.4.1.1466.20037";

enum class Scope { kBaseObject = 0, kSingleLevel = 1, kWholeSubtree = 2 };
enum class DerefAliases { kNever = 0, kInSearching = 1, kFindingBaseObj = 2, kAlways = 3 };

struct SearchRequest {
  std::string base_dn;
  Scope scope = Scope::kBaseObject;
  DerefAliases deref_aliases = DerefAliases::kNever;
  int32_t size_limit = 0;  // entries; 0 asks for no limit
  int32_t time_limit = 0;  // seconds; 0 asks for no limit
  bool types_only = false;
  std::string filter;  // RFC 4515 text, compiled by CompileFilter
  std::vector<std::string> attributes;
};

struct Attribute {
  std::string name;
  std::vector<std::string> values;  // in the order received
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;  // in the order received
};

// Protocol operation tags of the responses.
enum class ResponseOp : uint8_t {
  kBindResponse = 0x61,
  kSearchResultEntry = 0x64,
  kSearchResultDone = 0x65,
  kSearchResultReference = 0x73,
  kExtendedResponse = 0x78,
  kIntermediateResponse = 0x79,
};

// RFC 4511 LDAPResult.
struct LdapResult {
  int64_t code = 0;
  std::string matched_dn;
  std::string diagnostic_message;
};

// One decoded response. Which fields are set depends on `op`: `result` for
// the bind, search-done and extended responses, `entry` for a search entry.
// Controls, referral URIs, SASL credentials, the extended response's name
// and value and intermediate responses are skipped.
struct Response {
  int32_t message_id = 0;
  ResponseOp op = ResponseOp::kSearchResultDone;
  LdapResult result;
  Entry entry;
};

std::string EncodeBindRequest(int32_t message_id, std::string_view name, std::string_view password);
// Fails when the filter text does not compile.
base::Result<std::string> EncodeSearchRequest(int32_t message_id, const SearchRequest& request);
std::string EncodeExtendedRequest(int32_t message_id, std::string_view request_name);
std::string EncodeUnbindRequest(int32_t message_id);

// Decodes one whole LDAPMessage. Strict: every length must fit in the bytes
// given, trailing bytes and unknown operations are errors; nothing is read
// outside `bytes` and allocation is bounded by its size.
base::Result<Response> DecodeResponse(std::string_view bytes);

// "success", "noSuchObject", ... for a result code; "unknown" otherwise.
std::string_view ResultCodeName(int64_t code);

// The error for a result other than success: the code, its name and the
// server's diagnostic message, e.g.
// "LDAP result code 32 (noSuchObject): 0000208D: no such entry".
base::Status ResultError(const LdapResult& result);

}  // namespace ldap

#endif  // PLATFORM_LDAP_MESSAGE_H_
