#ifndef TELEMETRY_AGENT_METHODS_READER_H_
#define TELEMETRY_AGENT_METHODS_READER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/memory/content_store.h"
#include "platform/tasks/task_pool.h"
#include "telemetry/agent/methods/document_source.h"
#include "telemetry/agent/methods/oversized_files.h"
#include "telemetry/agent/methods/spool_claim.h"
#include "telemetry/agent/methods/taken_file.h"
#include "telemetry/common/context.h"

namespace agent {

struct ReadOptions {
  // The largest document the collection may send, and what the document
  // takes beyond its elements (DocumentFrameBytes).
  size_t max_document_bytes = 0;
  size_t frame_bytes = 0;
  // From this many bytes of files in a batch on, work posted to the pool
  // reads and checks files beside the call's thread.
  size_t parallel_check_bytes = 0;
  // Now, for the files modified within the last minute.
  std::chrono::system_clock::time_point now;
  // Where the parallel work runs; null: all on the call's thread.
  tasks::TaskPool* pool = nullptr;
  // The files too large for any collection, consulted and added to.
  OversizedFiles* oversized = nullptr;
};

// What consolidating the listed files gave: the document's elements (the
// accepted contents in listing order) and the store that holds them.
struct Consolidated {
  std::vector<DocumentElement> elements;
  std::unique_ptr<memory::ContentStore> store;
  // There was no memory to hold a file: it and the rest were left.
  bool out_of_memory = false;
};

// `consolidateJson`: takes each listed file (claim.Take) before it is read,
// reads it (at most the size seen at open: a file that grows meanwhile
// differs from what was read and stays) only once its stamps would show any
// later write (a batch holding files changed within their stamps' window
// waits once, at most that window; a file changed meanwhile, or during its
// read, is left for a later collection), checks it as a
// `TelemetryInfoFormat` and measures its rewrite in one pass, and decides
// its fate in `files`: accepted into the document, rejected (deleted with
// the delivered ones), or left for a later collection (unreadable,
// rejected but modified within the last minute, too large, beyond the
// bound). Each file's log lines are those of the design, in listing order.
//
// Files go through in batches: the call opens a batch's files (taken
// already) and makes room for them within the bound; the next files are
// taken by work posted to the pool meanwhile, and a batch holding enough
// bytes is read and checked on two threads (each file whole on one); the
// verdicts are then applied in order, on the call's thread. A file whose
// room depends on its batch's verdicts waits for the next batch. Stopping
// at the bound (or for lack of memory) leaves the files not reached as
// they were.
Consolidated consolidateJson(const telemetry::Context& ctx, SpoolClaim& claim,
                             std::vector<TakenFile>& files, const ReadOptions& options);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_READER_H_
