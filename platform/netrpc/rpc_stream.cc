/*
 * Turns the bytes fed to one connection into calls and encodes the replies to them. Next()
 * alternates between a header and its argument, keeping its place in members so that a kNeedMore
 * return can be followed by more Feed() and another Next(). Calls that fail in decoding or routing
 * are answered here through Reply(), the same path that encodes the replies of calls that ran.
 */
#include "platform/netrpc/rpc_stream.h"

#include <algorithm>
#include <utility>

namespace netrpc::internal {

namespace {

// The body of an error reply: an unnamed struct without fields, which the
// peer reads and drops.
const gob::StructSchema kInvalidRequestSchema{"", {}};

// Reply fields at least this long are written from the reply record itself
// rather than copied into the output buffer (a collected document can be
// hundreds of MiB).
constexpr size_t kSpliceBytes = 64 * 1024;

}  // namespace

void TypeNumbering::Number(const gob::StructSchema& schema, gob::Encoder* encoder,
                           size_t* numbered) {
  // Schemas are compared by address, so a second object with equal fields would count as a new
  // type.
  if (std::find(order_.begin(), order_.end(), &schema) == order_.end()) {
    order_.push_back(&schema);
  }
  // Catches the encoder up in the shared order. If order_ holds A and B and a fresh encoder needs
  // C, C is appended and the encoder numbers A, B, C; one that already has all three does nothing.
  for (; *numbered < order_.size(); ++*numbered) encoder->AssignIds(*order_[*numbered]);
}

RpcStream::RpcStream(const gob::Limits& limits, const Router& router, TypeNumbering& types,
                     std::shared_ptr<tasks::Queue> calls)
    : limits_(limits), router_(router), types_(types), calls_(std::move(calls)), decoder_(limits) {}

RpcStream::Step RpcStream::Next(std::shared_ptr<PendingCall>* call, Outgoing* out) {
  if (state_ == State::kHeader) {
    base::Result<gob::Progress> r = decoder_.Decode(&header_);
    if (!r.ok()) return Step::kEnd;
    if (*r == gob::Progress::kNeedMore) return Step::kNeedMore;
    Route();
    state_ = State::kBody;
  }
  // The argument of an unroutable call is still read past, or the next decode would take it for a
  // header. The error goes out only once the whole argument is gone.
  if (target_ == nullptr) {
    base::Result<gob::Progress> r = decoder_.Skip();
    if (!r.ok()) return Step::kEnd;
    if (*r == gob::Progress::kNeedMore) return Step::kNeedMore;
    state_ = State::kHeader;
    Reply(service_method_, seq_, route_error_, nullptr, out);
    return Step::kAnswered;
  }
  // Kept in call_ when the argument is incomplete, so the next attempt decodes into the same call.
  if (!call_) call_ = std::make_unique<Call>(*target_->method.arg, *target_->method.reply);
  const size_t held = decoder_.buffered();
  base::Result<gob::Progress> r = decoder_.Decode(&call_->mutable_arg());
  if (r.ok() && *r == gob::Progress::kNeedMore) return Step::kNeedMore;
  // Set before the error check, since a header comes next whether or not this argument decoded.
  state_ = State::kHeader;
  if (!r.ok()) {
    call_.reset();
    // The argument does not fit the method: the call fails. When the
    // stream cannot go on either (an argument beyond the message limit,
    // say), the call learns why, then the stream ends.
    Reply(service_method_, seq_, r.status().message(), nullptr, out);
    return decoder_.healthy() ? Step::kAnswered : Step::kEnd;
  }
  auto pending = std::make_shared<PendingCall>();
  pending->method = target_;
  pending->service_method = service_method_;
  pending->seq = seq_;
  pending->call = std::move(call_);
  // The drop in undecoded bytes across the decode: 1000 before and 400 after gives 600.
  pending->argument_bytes = held - decoder_.buffered();
  // Counted only here, so calls refused for their name or argument do not show in Stats().
  target_->calls.fetch_add(1, std::memory_order_relaxed);
  *call = std::move(pending);
  return Step::kCall;
}

bool RpcStream::Overfull(size_t read_bytes) const {
  // With messages of 10 bytes, 2 per value, 5 for definitions and reads of 4, the bound is 10 * 3
  // + 5 + 4 = 39: holding 39 bytes passes, 40 does not.
  const size_t max_buffered = limits_.max_message_bytes * (limits_.max_value_messages + 1) +
                              limits_.max_definition_bytes + read_bytes;
  return decoder_.buffered() > max_buffered;
}

void RpcStream::NoteUnfinished(Clock::time_point now) {
  if (!HoldsPartOfACall()) {
    unfinished_since_.reset();
  } else if (!unfinished_since_) {
    // Only the first sighting sets the time, so a peer that sends a few bytes now and then does
    // not push it forward.
    unfinished_since_ = now;
  }
}

void RpcStream::Route() {
  // Copied out because header_ is decoded into again for the next call, while the reply still
  // needs the name.
  service_method_ = std::string(header_.GetString("ServiceMethod"));
  seq_ = header_.GetUint("Seq");
  route_error_.clear();
  target_ = router_.Route(service_method_, &route_error_);
}

void RpcStream::Reply(const std::string& service_method, uint64_t seq, std::string_view error,
                      const gob::Record* reply, Outgoing* out, base::DeliveryActions* actions,
                      std::shared_ptr<const void> owner) {
  gob::Record header(ResponseSchema());
  header.SetStringRef("ServiceMethod", service_method);
  header.SetUint("Seq", seq);
  header.SetStringRef("Error", error);
  // Numbering comes before the encode that uses the type, here and for both kinds of body below.
  types_.Number(ResponseSchema(), &encoder_, &numbered_types_);
  encoder_.Encode(header, &out->bytes);
  if (reply != nullptr) {
    types_.Number(reply->schema(), &encoder_, &numbered_types_);
    if (owner != nullptr) {
      // Marks where this reply's splices begin, as the batch may hold those of earlier replies.
      // Without an owner nothing would keep the record alive, so the other branch has its fields
      // copied.
      const size_t first = out->splices.size();
      encoder_.Encode(*reply, &out->bytes, kSpliceBytes, &out->splices);
      out->AddSplices(first, std::move(owner));
    } else {
      encoder_.Encode(*reply, &out->bytes);
    }
  } else {
    types_.Number(kInvalidRequestSchema, &encoder_, &numbered_types_);
    encoder_.Encode(gob::Record(kInvalidRequestSchema), &out->bytes);
  }
  if (actions != nullptr && !actions->empty()) {
    PendingDelivery& d = out->deliveries.emplace_back();
    // Taken after the header and body are in, so it covers the spliced fields too: 300 bytes plus
    // 70000 spliced gives 70300, counted from the start of the batch.
    d.end = out->size();
    d.actions = std::move(*actions);
  }
}

}  // namespace netrpc::internal
