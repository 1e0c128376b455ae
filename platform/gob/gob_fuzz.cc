// Feeds arbitrary bytes, in pieces, to a request-stream decoder that decodes
// headers and arguments and skips unknown bodies, as the RPC server does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gob/gob.h"

namespace {

const gob::StructSchema kRequest{
    "Request", {{"ServiceMethod", gob::Kind::kString}, {"Seq", gob::Kind::kUint}}};
const gob::StructSchema kAgtSpecInfo{"AgtSpecInfo", {{"AgtPort", gob::Kind::kString}}};
const gob::StructSchema kAgtPelInfo{
    "AgtPelInfo", {{"Asi", gob::Kind::kStruct, &kAgtSpecInfo}, {"F", gob::Kind::kFloat}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits inside messages are tried.
  size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  gob::Limits limits;
  limits.max_message_bytes = 4096;
  gob::Decoder decoder(limits);
  gob::Record header(kRequest);
  gob::Record argument(kAgtPelInfo);
  int turn = 0;
  for (size_t at = 0; at < input.size(); at += chunk) {
    decoder.Feed(input.substr(at, chunk));
    for (;;) {
      base::Result<gob::Progress> step = (turn % 3 == 0)   ? decoder.Decode(&header)
                                         : (turn % 3 == 1) ? decoder.Decode(&argument)
                                                           : decoder.Skip();
      if (!step.ok()) {
        if (!decoder.healthy()) return 0;
        ++turn;
        continue;
      }
      if (*step == gob::Progress::kNeedMore) break;
      ++turn;
    }
  }
  return 0;
}
