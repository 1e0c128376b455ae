#ifndef TELEMETRY_AGENT_METHODS_DOCUMENT_SOURCE_H_
#define TELEMETRY_AGENT_METHODS_DOCUMENT_SOURCE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/memory/content_store.h"
#include "platform/tasks/pool.h"
#include "telemetry/agent/contract/method_outcome.h"

namespace agent {

// Levels around an embedded content: the document > "Telemetry" > the
// element > the content.
inline constexpr int kEmbeddedDepth = 3;

// One accepted file of the document: its content as read and the length
// of its rewrite (json::ReadRecordMeasured).
struct DocumentElement {
  std::string_view content;
  size_t indented_size = 0;
};

// The collected document (`TelemetryData`, indented), produced piece by
// piece from the accepted contents as its reader takes it: its head (GUID
// and time), each content rewritten into its element, its end. Its exact
// length is known from the start; it is never held whole.
//
// Generating costs about as much as sending, so from a document of
// `ahead_from_bytes` on, work posted to the pool (`queue`) generates it into a ring of
// `ring_bytes` ahead of the reader, which then takes the bytes from there
// (Lend). The work ends whenever the ring is full and is posted again as
// the reader makes room, so a reader that stalls holds no thread; work no
// thread has started, the reader runs itself. Without the ring the reader
// generates the bytes (Fill).
//
// One reader at a time.
class DocumentSource : public DocumentStream {
 public:
  // The contents live in `store` (or, without one, wherever the caller
  // keeps them for the source's life); the store goes once the last
  // element is out.
  DocumentSource(std::string_view guid, std::string_view timestamp,
                 std::vector<DocumentElement> elements,
                 std::unique_ptr<memory::ContentStore> store = nullptr,
                 std::shared_ptr<tasks::Queue> queue = nullptr,
                 size_t ahead_from_bytes = static_cast<size_t>(-1), size_t ring_bytes = kRingBytes);
  ~DocumentSource() override;
  DocumentSource(const DocumentSource&) = delete;
  DocumentSource& operator=(const DocumentSource&) = delete;

  // The exact number of bytes of the document.
  size_t size() const override { return size_; }
  // Writes the next bytes, at most `room` (> 0), to `out`; how many; 0
  // once the whole document is out (or, should a rewrite come out shorter
  // than measured, where it ends).
  size_t Fill(char* out, size_t room) override;
  // Whether the bytes are generated ahead, in the ring: Lend gives at most
  // `max` (> 0) of them, valid until the next Lend or Fill; empty once the
  // document is out.
  bool lends() const override { return ring_ != nullptr; }
  std::span<const char> Lend(size_t max) override;

  static constexpr size_t kRingBytes = size_t{4} << 20;

 private:
  class Ring;
  // Generates the next bytes in order (what Fill gives without the ring).
  size_t Produce(char* out, size_t room);

  std::string head_;
  std::vector<DocumentElement> elements_;
  std::unique_ptr<memory::ContentStore> store_;
  size_t size_ = 0;
  // Where the generation is: the part (a fixed text, or the rewrite of
  // elements_[index_]) and how far into a fixed text.
  enum class Part { kHead, kOpen, kBody, kClose, kTail, kDone };
  Part part_ = Part::kHead;
  size_t index_ = 0;
  size_t offset_ = 0;
  std::optional<json::IndentedRawWriter> writer_;
  // Last: its work uses all of the above until it is gone.
  std::unique_ptr<Ring> ring_;
};

// The whole document at once (tests): what DocumentSource produces.
std::string BuildDocument(std::string_view guid, std::string_view timestamp,
                          const std::vector<std::string>& accepted);

// The length of the document's head with `guid` and a timestamp of
// `timestamp_bytes`, and of its end, for an element list that is not empty:
// what a document takes beyond its elements.
size_t DocumentFrameBytes(std::string_view guid, size_t timestamp_bytes);
// The length of element `index` (from 0) with a content whose rewrite is
// `indented_size` long.
size_t DocumentElementBytes(size_t index, size_t indented_size);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_DOCUMENT_SOURCE_H_
