#include "platform/netrpc/protocol.h"

namespace netrpc {

// One object per record type for the life of the process: encoders number
// types by schema address.
const gob::StructSchema& RequestSchema() {
  static const gob::StructSchema schema{
      "Request", {{"ServiceMethod", gob::Kind::kString}, {"Seq", gob::Kind::kUint}}};
  return schema;
}

const gob::StructSchema& ResponseSchema() {
  static const gob::StructSchema schema{"Response",
                                        {{"ServiceMethod", gob::Kind::kString},
                                         {"Seq", gob::Kind::kUint},
                                         {"Error", gob::Kind::kString}}};
  return schema;
}

}  // namespace netrpc
