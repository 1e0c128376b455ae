#include "platform/gob/gob.h"

namespace gob {

class Decoder::Impl {
 public:
  explicit Impl(const Limits& limits) : limits_(limits) {}
  Limits limits_;
  std::string buffer_;
};

Decoder::Decoder(const Limits& limits) : impl_(std::make_unique<Impl>(limits)) {}
Decoder::~Decoder() = default;
void Decoder::Feed(std::string_view bytes) { impl_->buffer_.append(bytes); }
size_t Decoder::buffered() const { return impl_->buffer_.size(); }
base::Result<Progress> Decoder::Decode(Record*) { return base::Status::Error("gob: not yet"); }
base::Result<Progress> Decoder::Skip() { return base::Status::Error("gob: not yet"); }
bool Decoder::healthy() const { return false; }

}  // namespace gob
