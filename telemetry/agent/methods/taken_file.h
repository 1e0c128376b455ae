#ifndef TELEMETRY_AGENT_METHODS_TAKEN_FILE_H_
#define TELEMETRY_AGENT_METHODS_TAKEN_FILE_H_

#include <cstdint>
#include <string>

#include "platform/env/env.h"

namespace agent {

// One entry of the data directory that a collection listed, with its
// whole fate (drawn in docs/architecture.md, "Collection"):
//
//   kListed --take--> kTaken --read, check--> kAccepted | kRejected | kLeft
//      |                                         |           |
//      +--> kGone                      settle: kDeleted, or kBack | kStranded
//
// A taken file is in the collection's staging folder (`staged`), or, where
// it could not be moved there, read where it is. Files the collection
// never reached (it stopped at its bound) go back as kBack unless they are
// kListed still.
struct TakenFile {
  enum class State : uint8_t {
    kListed,    // named by readDir, not taken
    kGone,      // no longer there when taken: another collection has it
    kTaken,     // the collection's, not yet decided
    kAccepted,  // in the document: deleted once delivered
    kRejected,  // no data file of the format: deleted once delivered
    kLeft,      // left for a later collection: back in the spool at once
    kDeleted,   // settled: delivered (or rejected) and deleted
    kBack,      // settled: in the spool for a later collection
    kStranded,  // settled: could not be put back; in staging, where a
                // later collection (or the next start) puts it back
  };

  std::string name;  // in the data directory; the only copy of the name
  State state = State::kListed;
  bool staged = false;  // in the collection's staging folder now
  env::FileStamp read;  // the file as it was opened for reading
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_TAKEN_FILE_H_
