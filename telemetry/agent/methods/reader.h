#ifndef TELEMETRY_AGENT_METHODS_READER_H_
#define TELEMETRY_AGENT_METHODS_READER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/memory/content_store.h"
#include "platform/tasks/pool.h"
#include "telemetry/agent/methods/document_source.h"
#include "telemetry/agent/methods/passed_over_files.h"
#include "telemetry/agent/methods/spool_claim.h"
#include "telemetry/agent/methods/taken_file.h"
#include "telemetry/common/context.h"

namespace agent {

struct ReadOptions {
  // The largest document the collection may send, and what the document
  // takes beyond its elements (DocumentFrameBytes).
  size_t max_document_bytes = 0;
  size_t frame_bytes = 0;
  // The most files the collection takes for good (accepted or rejected);
  // files it leaves for later do not count.
  size_t max_files = 0;
  // From this many bytes of files in a batch on, work posted to the pool
  // reads and checks files beside the call's thread.
  size_t parallel_check_bytes = 0;
  // Now, for the files modified within the last minute.
  std::chrono::system_clock::time_point now;
  // Where the parallel work runs; null: all on the call's thread.
  tasks::Queue* pool = nullptr;
  // The files collections pass over, added to: those too large for any
  // collection, and rejected ones that may still be being written.
  PassedOver* passed_over = nullptr;
};

// What consolidating the listed files gave: the document's elements (the
// accepted contents in listing order) and the store that holds them.
struct Consolidated {
  std::vector<DocumentElement> elements;
  std::unique_ptr<memory::ContentStore> store;
  // There was no memory to hold a file: it and the rest were left.
  bool out_of_memory = false;
  // Files left for a later collection, and whether any file was taken and
  // looked at.
  size_t left = 0;
  bool took_any = false;
};

// `consolidateJson`, over a listing that comes in pieces (readDir appends
// them to `files`): each call takes each file appended since the last one
// (claim.Take) before it is read, reads it (at most the size seen at open:
// a file that grows meanwhile differs from what was read and stays) only
// once its stamps would show any later write (the file system's clock has
// gone past its change time: a batch waits for that, at most 3 s; a file
// changed meanwhile, or during its read, is left for a later collection),
// checks it as a `TelemetryInfoFormat` and measures its rewrite in one
// pass, and decides its fate in `files`: accepted into the document,
// rejected (deleted with the delivered ones), or left for a later
// collection (unreadable, rejected but modified within the last minute,
// too large, beyond the bound on bytes). Each file's log lines are those
// of the design, in listing order. Then the records settling needs no more
// (files left and back in the spool, gone, never reached) are dropped from
// `files`. At the bound on files taken, at the bound on bytes or for lack
// of memory the collection stops: the files not reached are left as they
// were, and every later call does nothing and returns false.
//
// Files go through in batches: the call opens a batch's files (taken
// already) and makes room for them within the bounds; the next files are
// taken by work posted to the pool meanwhile, and a batch holding enough
// bytes is read and checked on two threads (each file whole on one); the
// verdicts are then applied in order, on the call's thread. A file whose
// room depends on its batch's verdicts waits for the next batch.
//
// The log lines of the files are gathered until the consolidation ends
// (they are written then, before the reply goes out).
class Consolidation {
 public:
  Consolidation(const telemetry::Context& ctx, SpoolClaim& claim, std::vector<TakenFile>& files,
                const ReadOptions& options);
  ~Consolidation();
  Consolidation(const Consolidation&) = delete;
  Consolidation& operator=(const Consolidation&) = delete;

  // The files appended since the last call; false once the collection has
  // stopped.
  bool consolidateJson();
  // The document's elements and what else consolidating gave; once, last.
  Consolidated Finish();

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_READER_H_
