#ifndef TELEMETRY_AGENT_METHODS_TAKEN_FILE_H_
#define TELEMETRY_AGENT_METHODS_TAKEN_FILE_H_

#include <cstdint>
#include <string>

#include "platform/env/env.h"

namespace agent {

// One entry of the data directory that a collection listed, with its
// whole fate, drawn in docs/architecture.md ("Collection"): taken and
// opened, then what looking at it found (applied in listing order), then
// the collection's verdict, then where settling left it.
//
// A taken file is in the collection's staging folder (`staged`), or, where
// it could not be moved there, read where it is.
struct TakenFile {
  enum class State : uint8_t {
    kListed,  // named by readDir, not taken (or taken, never reached, and back)
    kGone,    // no longer there when taken: another collection has it
    kTaken,   // the collection's, to be opened
    kOpened,  // open, its size known: waits for room within the bounds
    kToRead,  // room made: to be read and checked once its stamps settle
    // What looking at it found; the verdict follows in listing order.
    kUnreadable,  // cannot be opened, stat'ed or read
    kNotAFile,    // a directory now
    kNotData,     // a link, FIFO, socket or device node, or not of the format
    kTooLarge,    // its size alone, or its document alone, over the bound
    kChanged,     // changed while it was collected (its read is dropped)
    kNoRoom,      // no room left within the bound on bytes: the collection stops
    kNoMemory,    // no memory to hold it: the collection stops
    kValid,       // read and of the format
    // The verdict: in the document, or no data file; deleted once
    // delivered (if still what was read), else back in the spool.
    kAccepted,
    kRejected,
    // Settled.
    kDeleted,   // delivered (or rejected) and deleted
    kBack,      // in the spool again, for a later collection
    kStranded,  // could not be put back: it stays in staging, where a later
                // collection (or the next start) puts it back
  };

  std::string name;  // in the data directory; the only copy of the name
  State state = State::kListed;
  bool staged = false;  // in the collection's staging folder now
  env::FileStamp read;  // the file as it was opened for reading
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_TAKEN_FILE_H_
