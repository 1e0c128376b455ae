#include "platform/netrpc/reply_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

namespace netrpc::internal {

namespace {

// Output buffers above this size are released once written, so an idle
// connection keeps no large buffer from an earlier big reply.
constexpr size_t kKeepBufferBytes = 16 * 1024;
// A streamed field is taken this much at a time, as the socket drains.
constexpr size_t kChunkBytes = 256 * 1024;
// Bytes one connection writes before other connections get their turn.
constexpr size_t kWriteBytesPerTurn = 4 << 20;
// Pieces handed to one sendmsg().
constexpr int kMaxWritePieces = 16;

}  // namespace

void Outgoing::AddSplices(size_t first, std::shared_ptr<const void> owner) {
  if (first == splices.size()) return;
  for (size_t i = first; i < splices.size(); ++i) {
    splice_bytes += splices[i].size();
    if (splices[i].source == nullptr) held_bytes += splices[i].size();
  }
  keep.push_back(std::move(owner));
}

void Outgoing::Clear() {
  keep.clear();
  splices.clear();
  splice_bytes = 0;
  held_bytes = 0;
  deliveries.clear();
  bytes.clear();
  if (bytes.capacity() > kKeepBufferBytes) std::string().swap(bytes);
}

bool ReplyWriter::Begin() {
  if (writing_ || queued_.empty()) return false;
  // sending_ is empty: it takes the batch, queued_ its emptied buffers.
  std::swap(sending_, queued_);
  writing_ = true;
  batch_start_ = written_;
  const std::string& bytes = sending_.bytes;
  pieces_.clear();
  size_t at = 0;
  for (const gob::Splice& s : sending_.splices) {
    if (s.offset > at) pieces_.push_back({bytes.data() + at, s.offset - at, nullptr});
    if (s.size() > 0) pieces_.push_back({s.bytes.data(), s.size(), s.source});
    at = s.offset;
  }
  if (at < bytes.size()) pieces_.push_back({bytes.data() + at, bytes.size() - at, nullptr});
  piece_ = 0;
  piece_done_ = 0;
  chunk_size_ = chunk_sent_ = 0;
  return true;
}

ReplyWriter::Progress ReplyWriter::Write(int fd, const std::function<void()>& ready) {
  blocked_ = false;
  size_t budget = kWriteBytesPerTurn;
  while (piece_ < pieces_.size()) {
    iovec iov[kMaxWritePieces];
    int count = 0;
    size_t offset = piece_done_;
    for (size_t i = piece_; i < pieces_.size() && count < kMaxWritePieces; ++i, offset = 0) {
      const Piece& p = pieces_[i];
      if (p.source != nullptr) {
        // One chunk at a time, and only for the piece the socket has
        // reached: what goes after it waits for the next call.
        if (i != piece_) break;
        if (chunk_sent_ == chunk_size_) {
          const Progress next = NextChunk(ready);
          if (next != Progress::kDone) return next;
        }
        iov[count++] = {const_cast<char*>(chunk_data_) + chunk_sent_, chunk_size_ - chunk_sent_};
        break;
      }
      iov[count++] = {const_cast<char*>(p.data) + offset, p.size - offset};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_ = true;
        return Progress::kBlocked;
      }
      return Progress::kFailed;  // a reset, or a broken pipe
    }
    const size_t written = static_cast<size_t>(n);
    written_ += written;
    Advance(written);
    if (written >= budget && piece_ < pieces_.size()) return Progress::kYield;
    budget -= std::min(budget, written);
  }
  return Progress::kDone;
}

void ReplyWriter::Advance(size_t n) {
  while (n > 0 && piece_ < pieces_.size()) {
    const Piece& p = pieces_[piece_];
    const size_t k = std::min(n, p.size - piece_done_);
    if (p.source != nullptr) chunk_sent_ += k;
    piece_done_ += k;
    n -= k;
    if (piece_done_ == p.size) {
      ++piece_;
      piece_done_ = 0;
      chunk_size_ = chunk_sent_ = 0;
    }
  }
}

ReplyWriter::Progress ReplyWriter::NextChunk(const std::function<void()>& ready) {
  const Piece& p = pieces_[piece_];
  const size_t want = std::min(kChunkBytes, p.size - piece_done_);
  const base::ByteSource::Piece next = p.source->Next(want, ready);
  if (next.bytes.empty()) return next.wait ? Progress::kWaiting : Progress::kFailed;
  chunk_data_ = next.bytes.data();
  chunk_size_ = std::min(next.bytes.size(), want);
  chunk_sent_ = 0;
  return Progress::kDone;
}

std::vector<PendingDelivery> ReplyWriter::Finish() {
  writing_ = false;
  blocked_ = false;
  pieces_.clear();
  chunk_data_ = nullptr;
  std::vector<PendingDelivery> done = std::move(sending_.deliveries);
  for (PendingDelivery& d : done) d.end += batch_start_;
  sending_.Clear();
  return done;
}

std::vector<base::DeliveryActions> ReplyWriter::Abandon() {
  std::vector<base::DeliveryActions> lost;
  for (Outgoing* batch : {&sending_, &queued_}) {
    for (PendingDelivery& d : batch->deliveries) lost.push_back(std::move(d.actions));
    *batch = Outgoing();
  }
  writing_ = false;
  blocked_ = false;
  pieces_.clear();
  chunk_data_ = nullptr;
  return lost;
}

}  // namespace netrpc::internal
