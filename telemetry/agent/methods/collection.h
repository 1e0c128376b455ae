#ifndef TELEMETRY_AGENT_METHODS_COLLECTION_H_
#define TELEMETRY_AGENT_METHODS_COLLECTION_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/env/local_time.h"
#include "platform/json/json.h"
#include "telemetry/agent/contract/method_outcome.h"
#include "telemetry/agent/records/records.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"

namespace agent {

struct CollectionLimits {
  // The largest document one collection sends. Files beyond it stay for the
  // next collection; a single file whose document alone is larger (or whose
  // size alone is) is rejected.
  size_t max_document_bytes = kMaxDocumentBytes;
  // From this many bytes of files in a batch on, a second thread reads and
  // checks files beside the call's (tests set 0 or SIZE_MAX to compare).
  size_t parallel_check_bytes = size_t{8} << 20;
  // From a document of this many bytes on, a thread generates it ahead of
  // the connection (DocumentSource).
  size_t ahead_generation_bytes = size_t{8} << 20;
};

// `GetTelemetryHandler`'s body (after the log re-open).
//
// Lists the data directory and takes each listed file into a staging
// folder of its own (SpoolClaim), so overlapping collections never hand
// out the same file and none waits for another. Reads each taken file (at
// most the size seen at open), checks it and measures its rewrite in one
// pass, keeps the accepted contents as read, and hands back the reply with
// the document streamed (MethodOutcome::document): its exact length is
// known, its bytes are generated from the kept contents as the socket takes
// them, so the document is never held whole.
//
// Once the reply is delivered (MethodOutcome::delivery) the taken files
// are deleted, each only if it is still exactly what was read; a file
// changed since is put back. An undelivered reply puts them all back.
// Besides, a file that fails the check but was modified within the last
// minute (telemetry::kFreshFileAge) is put back at once, as it may still be
// being written, and so are files the agent cannot read and those beyond
// the limit. Each settled collection logs one summary line.
//
// Allocation failures are caught: the files taken so far are sent when
// there are any, otherwise the call answers ErrInternalError and every
// file stays.
MethodOutcome CollectTelemetry(const telemetry::Context& ctx, const AgentState& state,
                               const CollectionLimits& limits = CollectionLimits());

// The steps, exposed for tests and benchmarks.
base::Status readDir(const telemetry::Context& ctx, std::vector<std::string>* paths);

// The document's "Timestamp": "2006-01-02 15:04:05.5 -0700 MST m=+12.000000001".
std::string FormatTimestamp(const env::LocalTime& local, std::chrono::nanoseconds since_start);

// Where a collection keeps the contents it took until its document is out:
// small ones on the heap, large ones in big regions that the kernel may back
// with huge pages (faulting hundreds of MiB in 4 KiB at a time costs more
// than reading them, on virtual machines above all). All is released at
// once when the store goes. Not thread-safe.
class ContentStore {
 public:
  ContentStore() = default;
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // Room for `size` bytes (not initialised), valid while the store lives.
  // Throws std::bad_alloc when there is no memory for it.
  char* Allocate(size_t size);
  // Gives back the room of the latest Allocate (`at`, `size`): a file read
  // and then not kept (rejected, unreadable, over the limit) leaves nothing
  // behind, so the store holds only what goes into the document.
  void ReleaseLast(char* at, size_t size);
  // Gives back the room of any Allocate (`at`, `size`): the latest as
  // ReleaseLast does; an earlier one's whole pages go back to the kernel.
  void Release(char* at, size_t size);

 private:
  struct Region {
    char* base;
    size_t size;
    size_t used;
  };
  std::vector<Region> regions_;
  std::vector<std::unique_ptr<char[]>> small_;
};

// The collected document, produced piece by piece from the accepted
// contents: its head (GUID and time), each content rewritten into its
// element, its end. The contents are released once the last element is
// out.
class DocumentSource : public DocumentStream {
 public:
  // One accepted file: its content as read and the length of its rewrite
  // (json::ReadRecordMeasured).
  struct Element {
    std::string_view content;
    size_t indented_size = 0;
  };
  // The contents live in `store` (or, without one, wherever the caller
  // keeps them for the source's life); the store is released once the last
  // element is out. From a document of `ahead_from_bytes` on, a thread of
  // the source's own generates it, at most `ahead_bytes` ahead of the
  // reader, which sends it from there (Lend); without the thread (none
  // could be started) the reader generates it (Fill).
  DocumentSource(std::string_view guid, std::string_view timestamp, std::vector<Element> elements,
                 std::unique_ptr<ContentStore> store = nullptr,
                 size_t ahead_from_bytes = static_cast<size_t>(-1),
                 size_t ahead_bytes = kAheadBytes);
  ~DocumentSource() override;
  DocumentSource(const DocumentSource&) = delete;
  DocumentSource& operator=(const DocumentSource&) = delete;

  size_t size() const override { return size_; }
  size_t Fill(char* out, size_t room) override;
  // With the thread, the bytes are lent from where it generates them.
  bool lends() const override;
  std::span<const char> Lend(size_t max) override;
  // Whether a thread generates ahead (tests).
  bool ahead() const { return ahead_ != nullptr; }

  // How far the thread may get ahead of the reader.
  static constexpr size_t kAheadBytes = size_t{4} << 20;

 private:
  class Ahead;
  // Generates the next bytes in order (what Fill gives without a thread).
  size_t Produce(char* out, size_t room);

  std::string head_;
  std::vector<Element> elements_;
  std::unique_ptr<ContentStore> store_;
  size_t size_ = 0;
  // Where the generation is: the part (a fixed text, or the rewrite of
  // elements_[index_]) and how far into a fixed text.
  enum class Part { kHead, kOpen, kBody, kClose, kTail, kDone };
  Part part_ = Part::kHead;
  size_t index_ = 0;
  size_t offset_ = 0;
  std::optional<json::IndentedRawWriter> writer_;
  // Last: its thread uses all of the above until it is gone.
  std::unique_ptr<Ahead> ahead_;
};

// The whole document at once (tests and tools): what DocumentSource
// produces.
std::string BuildDocument(std::string_view guid, std::string_view timestamp,
                          const std::vector<std::string>& accepted);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_COLLECTION_H_
