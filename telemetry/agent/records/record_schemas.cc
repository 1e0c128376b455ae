/*
 * Describes the RPC records to the gob layer and converts between gob records and the plain
 * structs. The schema functions name the fields and their kinds; the conversions look fields up by
 * those same names, so a name changed in a schema must change in its conversions too. Only the
 * reply has a conversion in both directions, the requests being just read here.
 */
#include "telemetry/agent/records/record_schemas.h"

#include <utility>

namespace agent {

using gob::Kind;

// A function-local static is built once, on the first call, even when threads race for it, and
// later calls return the same object. Returning a copy would give it a new address.
const gob::StructSchema& GetHealthReqSchema() {
  static const gob::StructSchema schema{"GetHealthReq", {{"RunID", Kind::kUint}}};
  return schema;
}

const gob::StructSchema& OptInReqSchema() {
  static const gob::StructSchema schema{"OptInReq", {{"OptInInfo", Kind::kString}}};
  return schema;
}

const gob::StructSchema& AgtSpecInfoSchema() {
  static const gob::StructSchema schema{"AgtSpecInfo", {{"AgtPort", Kind::kString}}};
  return schema;
}

const gob::StructSchema& AgtPelInfoSchema() {
  // Calling AgtSpecInfoSchema() here builds the nested schema first, and the pointer stays good
  // because that object is static too.
  static const gob::StructSchema schema{"AgtPelInfo",
                                        {{"Asi", Kind::kStruct, &AgtSpecInfoSchema()}}};
  return schema;
}

const gob::StructSchema& RPCRespSchema() {
  static const gob::StructSchema schema{"RPCResp",
                                        {{"Err", Kind::kBool},
                                         {"HttpErrorCode", Kind::kString},
                                         {"HttpOrigErr", Kind::kInterface},
                                         {"HttpErrorMessage", Kind::kString},
                                         {"HttpRespCode", Kind::kInt},
                                         {"JsonBytes", Kind::kBytes}}};
  return schema;
}

GetHealthReq GetHealthReqFromRecord(const gob::Record& record) {
  return GetHealthReq{record.GetUint("RunID")};
}

OptInReq OptInReqFromRecord(const gob::Record& record) {
  return OptInReq{std::string(record.GetString("OptInInfo"))};
}

AgtPelInfo AgtPelInfoFromRecord(const gob::Record& record) {
  return AgtPelInfo{AgtSpecInfo{std::string(record.GetStruct("Asi").GetString("AgtPort"))}};
}

// HttpOrigErr is in the schema but is not read here, so a value in that field would be dropped.
RPCResp RPCRespFromRecord(const gob::Record& record) {
  RPCResp resp;
  resp.Err = record.GetBool("Err");
  resp.HttpErrorCode = ErrorCodeT(std::string(record.GetString("HttpErrorCode")));
  resp.HttpErrorMessage = std::string(record.GetString("HttpErrorMessage"));
  resp.HttpRespCode = record.GetInt("HttpRespCode");
  resp.JsonBytes = std::string(record.GetString("JsonBytes"));
  return resp;
}

// The two moved strings are left unspecified in `resp`, so the caller must not read them
// afterwards.
void RPCRespToRecord(RPCResp&& resp, gob::Record* record) {
  record->SetBool("Err", resp.Err);
  record->SetString("HttpErrorCode", resp.HttpErrorCode.String());
  record->SetString("HttpErrorMessage", std::move(resp.HttpErrorMessage));
  record->SetInt("HttpRespCode", resp.HttpRespCode);
  record->SetString("JsonBytes", std::move(resp.JsonBytes));
}

}  // namespace agent
