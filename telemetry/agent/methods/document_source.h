#ifndef TELEMETRY_AGENT_METHODS_DOCUMENT_SOURCE_H_
#define TELEMETRY_AGENT_METHODS_DOCUMENT_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/byte_source.h"
#include "platform/json/json.h"
#include "platform/memory/content_store.h"
#include "platform/tasks/pool.h"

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

// The collected document (`TelemetryData`, indented), generated piece by
// piece from the accepted contents: its head (GUID and time), each content
// rewritten into its element, its end. Its exact length is known from the
// start, and so is each element's place in it (DocumentElementBytes). One
// generator at a time.
class Document {
 public:
  // The contents live in `store` (or, without one, wherever the caller
  // keeps them for the document's life); the store goes once the last
  // element is out.
  Document(std::string_view guid, std::string_view timestamp, std::vector<DocumentElement> elements,
           std::unique_ptr<memory::ContentStore> store = nullptr);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  size_t size() const { return size_; }
  // Generates the next bytes, at most `room` (> 0), into `out`; how many: 0
  // once the whole document is out (or, should a rewrite come out shorter
  // than measured, where it ends).
  size_t Produce(char* out, size_t room);
  // The rest of the document at once.
  std::string Whole();

 private:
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
};

// A document streamed as its reader (the connection) takes it. Generating
// costs about as much as sending, so work on the pool (`queue`) generates
// it into a ring of `ring_bytes` ahead of the reader, which lends the bytes
// from there. The work ends whenever the ring is full and is posted again
// as the reader makes room, so a reader that stalls holds no thread; a
// reader that finds the ring empty is told to wait, and its `ready` is
// called once the work has the next bytes. Nobody waits for anybody.
class DocumentSource final : public base::ByteSource {
 public:
  static constexpr size_t kRingBytes = size_t{4} << 20;

  // Null when there is no room for the ring.
  static std::unique_ptr<DocumentSource> Make(std::unique_ptr<Document> document,
                                              std::shared_ptr<tasks::Queue> queue,
                                              size_t ring_bytes = kRingBytes);
  // The work stops; what it holds (the contents, the ring) goes on the pool.
  ~DocumentSource() override;
  DocumentSource(const DocumentSource&) = delete;
  DocumentSource& operator=(const DocumentSource&) = delete;

  size_t size() const override { return size_; }
  Piece Next(size_t max, std::function<void()> ready) override;

 private:
  class Ring;
  DocumentSource(size_t size, std::shared_ptr<Ring> ring) : size_(size), ring_(std::move(ring)) {}

  const size_t size_;
  std::shared_ptr<Ring> ring_;  // shared with the work
};

// The whole document at once (tests): what Document produces.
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
