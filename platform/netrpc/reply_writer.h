#ifndef PLATFORM_NETRPC_REPLY_WRITER_H_
#define PLATFORM_NETRPC_REPLY_WRITER_H_

// Internal to platform/netrpc.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/delivery_actions.h"
#include "platform/gob/gob.h"

namespace netrpc::internal {

// A reply's delivery actions and where the reply ends: in its batch while
// queued, then on the connection's output (the bytes written before it and
// its own).
struct PendingDelivery {
  uint64_t end = 0;
  base::DeliveryActions actions;
};

// A batch of encoded replies and what rides on them.
struct Outgoing {
  // The encoded replies without their long fields.
  std::string bytes;
  // The long fields, each to go in at its offset in `bytes`. They point into
  // reply records (or the sources those stream from), which `keep` holds
  // until the write is over.
  std::vector<gob::Splice> splices;
  std::vector<std::shared_ptr<const void>> keep;
  size_t splice_bytes = 0;  // the length of all `splices` together
  size_t held_bytes = 0;    // of which in memory (not streamed)
  std::vector<PendingDelivery> deliveries;

  bool empty() const { return bytes.empty(); }
  // What the batch puts on the wire.
  size_t size() const { return bytes.size() + splice_bytes; }
  // What the batch holds in memory: streamed fields are produced as the
  // socket takes them.
  size_t held() const { return bytes.size() + held_bytes; }
  // Notes the splices from `first` on, which the latest encode added, and
  // keeps `owner` (what they point into) until the batch is written.
  void AddSplices(size_t first, std::shared_ptr<const void> owner);
  // Empties the batch for reuse. The buffers stay, except a large `bytes`,
  // so an idle connection keeps nothing large from an earlier big reply.
  void Clear();
};

// The output of one connection: a batch being written while the next one
// gathers the replies that finish meanwhile (the next write takes it whole
// with one swap). Writes straight from the reply records: the long fields
// are put in at their offsets without a copy, a streamed field a piece at a
// time from its source's memory, as the source has bytes ready and the
// socket takes them. Not thread-safe.
class ReplyWriter {
 public:
  enum class Progress {
    kDone,     // the batch is out whole (Finish())
    kBlocked,  // the socket takes no more now: write again once it is writable
    kWaiting,  // a streamed field has no bytes ready: write again once its
               // source calls the `ready` it was given
    kYield,    // a turn's worth went out: write again after other connections
    kFailed,   // the socket failed, or a streamed field ended early
  };

  ReplyWriter() = default;
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Where the replies to go out next are gathered.
  Outgoing& next() { return queued_; }

  // Takes the gathered batch for writing; false while a write is under way
  // or when nothing is gathered.
  bool Begin();
  bool writing() const { return writing_; }
  // The batch being written carries delivery actions.
  bool writing_deliveries() const { return writing_ && !sending_.deliveries.empty(); }
  // Writes what `fd` (non-blocking) takes of the batch. `ready` goes to a
  // streamed field's source that has no bytes ready (kWaiting).
  Progress Write(int fd, const std::function<void()>& ready);
  // After kDone: the batch's delivery actions, their ends counted on the
  // connection's output; the writer is ready for the next batch.
  std::vector<PendingDelivery> Finish();
  // Ends the writer for good: the actions of every reply not written whole.
  std::vector<base::DeliveryActions> Abandon();

  // Nothing is being written and nothing gathered.
  bool idle() const { return !writing_ && queued_.empty(); }
  // The last Write() stopped on a full socket.
  bool blocked() const { return blocked_; }
  // Reply bytes held in memory, gathered and being written.
  size_t held() const { return queued_.held() + sending_.held(); }
  // Bytes the kernel has taken over the connection's life.
  uint64_t written() const { return written_; }

 private:
  // The batch's bytes and fields in order.
  struct Piece {
    const char* data = nullptr;
    size_t size = 0;
    base::ByteSource* source = nullptr;  // a streamed field (data unused)
  };
  // Counts `n` bytes the kernel took off the front of the pieces.
  void Advance(size_t n);
  // Takes the next chunk of the streamed piece being written from its
  // source: kDone when it has one, kWaiting or kFailed (ended early) when
  // not.
  Progress NextChunk(const std::function<void()>& ready);

  Outgoing queued_;
  Outgoing sending_;  // empty outside a write
  bool writing_ = false;
  bool blocked_ = false;
  std::vector<Piece> pieces_;
  size_t piece_ = 0;       // the piece being written
  size_t piece_done_ = 0;  // how much of it is out
  uint64_t batch_start_ = 0;
  // A streamed piece's current chunk (in its source's memory) and how much
  // of it is out.
  const char* chunk_data_ = nullptr;
  size_t chunk_size_ = 0;
  size_t chunk_sent_ = 0;
  uint64_t written_ = 0;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_REPLY_WRITER_H_
