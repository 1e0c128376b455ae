#ifndef TELEMETRY_AGENT_RECORDS_RECORD_SCHEMAS_H_
#define TELEMETRY_AGENT_RECORDS_RECORD_SCHEMAS_H_

#include "platform/gob/gob.h"
#include "telemetry/agent/records/records.h"

namespace agent {

// The gob schemas of the records, one object each for the life of the
// process (the encoder numbers types by schema address).
const gob::StructSchema& GetHealthReqSchema();
const gob::StructSchema& OptInReqSchema();
const gob::StructSchema& AgtSpecInfoSchema();
const gob::StructSchema& AgtPelInfoSchema();
const gob::StructSchema& RPCRespSchema();

// Record <-> struct. REQUIRES: the record has the matching schema.
GetHealthReq GetHealthReqFromRecord(const gob::Record& record);
OptInReq OptInReqFromRecord(const gob::Record& record);
AgtPelInfo AgtPelInfoFromRecord(const gob::Record& record);
RPCResp RPCRespFromRecord(const gob::Record& record);
// Moves the texts of `resp` into *record (the document is not copied).
void RPCRespToRecord(RPCResp&& resp, gob::Record* record);

}  // namespace agent

#endif  // TELEMETRY_AGENT_RECORDS_RECORD_SCHEMAS_H_
