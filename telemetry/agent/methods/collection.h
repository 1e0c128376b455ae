#ifndef TELEMETRY_AGENT_METHODS_COLLECTION_H_
#define TELEMETRY_AGENT_METHODS_COLLECTION_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/status.h"
#include "platform/tasks/pool.h"
#include "telemetry/agent/contract/method_outcome.h"
#include "telemetry/agent/methods/passed_over_files.h"
#include "telemetry/agent/methods/staging.h"
#include "telemetry/agent/methods/taken_file.h"
#include "telemetry/agent/records/records.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"
#include "telemetry/common/timing.h"

namespace agent {

struct CollectionLimits {
  // The largest document one collection sends. Files beyond it stay for the
  // next collection; a single file whose document alone is larger (or whose
  // size alone is) stays where it is, not read again while unchanged.
  size_t max_document_bytes = kMaxDocumentBytes;
  // The most files one collection takes for good (delivers or rejects),
  // and the most entries of the data directory it looks at.
  size_t max_files = telemetry::kMaxCollectionFiles;
  size_t max_entries = telemetry::kMaxCollectionEntries;
  // From this many bytes of files in a batch on, a second thread reads and
  // checks files beside the call's (tests set 0 or SIZE_MAX to compare).
  size_t parallel_check_bytes = size_t{8} << 20;
  // From a document of this many bytes on, it is generated on the pool
  // ahead of the connection (DocumentSource, in a ring of at most
  // DocumentSource::kRingBytes that the kernel gets back whole once the
  // reply is out); a smaller one is generated whole by the collection
  // before it answers.
  size_t ahead_generation_bytes = size_t{1} << 20;
};

// The agent's collections (`GetTelemetryHandler`'s body, after the log
// re-open), and what outlives each of them: the staging folders in use,
// the files known to be too large, and the queue of their parallel work on
// the work pool (ctx.pool; without one, all of a collection runs on its
// call's thread).
// Thread-safe: collections overlap.
//
// A collection lists the data directory (readDir), takes each listed file
// into a staging folder of its own, reads and checks it (consolidateJson),
// hands back the reply with the document streamed (its exact length is
// known, its bytes generated from the kept contents as the socket takes
// them), and once the reply is delivered deletes the files it took
// (removeJson), each only if it is still what was read; an undelivered
// reply puts them all back. Each settled collection logs one summary line.
class Collector {
 public:
  explicit Collector(const telemetry::Context& ctx, CollectionLimits limits = CollectionLimits());
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  MethodOutcome Collect(const AgentState& state);

  // The collections' parallel work (taking files ahead, a second reader,
  // generating documents) that runs at once on the work pool, across all
  // collections.
  static constexpr int kParallelWork = 4;
  // Where that work waits its turn on the pool (null without a pool).
  const std::shared_ptr<tasks::Queue>& work() const { return work_; }

 private:
  const telemetry::Context& ctx_;
  const CollectionLimits limits_;
  // Shared with the collections on their way, which may outlive a call.
  std::shared_ptr<StagingFolders> folders_;
  PassedOver passed_over_;
  // Shared with the documents on their way, which may outlive a call.
  std::shared_ptr<tasks::Queue> work_;
};

// At exit: lets the settling of collections under way (their files deleted
// or put back, their summary lines) finish, waiting at most `limit`, and
// lets no more begin: a collection that would settle later keeps its files
// where they are (in staging; the next start puts them back). False when
// the time ran out first. Never undone: the process ends next.
bool StopSettlingForExit(std::chrono::milliseconds limit);

// `readDir`: appends the entries of the open data directory `spool` that
// are not directories to *files, in the order the directory yields them;
// files in `passed_over` and unchanged at `now` are passed over. The listing
// is handed over in pieces: before each kListPiece more entries are
// appended, and at its end, `consume` takes what was appended (and may
// drop records from *files); when it returns false the listing ends. At
// most `max_entries` entries are looked at (one line says the rest wait).
// Fails only when the directory cannot be read.
base::Status readDir(const telemetry::Context& ctx, int spool, const PassedOver& passed_over,
                     std::chrono::system_clock::time_point now, size_t max_entries,
                     std::vector<TakenFile>* files, const std::function<bool()>& consume);
// Entries a piece of the listing holds.
inline constexpr size_t kListPiece = 16384;

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_COLLECTION_H_
