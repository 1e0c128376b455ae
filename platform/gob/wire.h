#ifndef PLATFORM_GOB_WIRE_H_
#define PLATFORM_GOB_WIRE_H_

// The three gob primitives (unsigned integer, signed integer, byte string)
// and the predefined type ids. Internal to platform/gob.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gob/gob.h"

namespace gob::wire {

// Predefined type ids, fixed by the format.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
inline constexpr int64_t kWireTypeId = 16;
inline constexpr int64_t kArrayTypeId = 17;
inline constexpr int64_t kCommonTypeId = 18;
inline constexpr int64_t kSliceTypeId = 19;
inline constexpr int64_t kStructTypeId = 20;
inline constexpr int64_t kFieldTypeId = 21;
inline constexpr int64_t kFieldTypeSliceId = 22;
inline constexpr int64_t kMapTypeId = 23;
// Ids a sender may define.
inline constexpr int64_t kFirstUserId = 64;

// Signed integers travel as unsigned ones with the sign in the low bit.
inline uint64_t ZigZag(int64_t v) {
  return v < 0 ? (static_cast<uint64_t>(~v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}
inline int64_t UnZigZag(uint64_t u) {
  return (u & 1) ? ~static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
}
// Floats travel as their IEEE-754 bits with the byte order reversed, so
// that common values have short encodings.
inline uint64_t FloatToWire(double d) { return __builtin_bswap64(std::bit_cast<uint64_t>(d)); }
inline double FloatFromWire(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// Bytes an unsigned integer takes on the wire (1 to 9).
inline size_t UintSize(uint64_t v) {
  if (v < 128) return 1;
  return 1 + static_cast<size_t>((64 - std::countl_zero(v) + 7) / 8);
}

// Something bytes can be written to: counts them (to size a message before
// writing its length prefix) or appends them to a string.
// Streamed bytes (a base::ByteSource) go to Stream(), after their length.
struct CountSink {
  size_t size = 0;
  void Byte(uint8_t) { ++size; }
  void Bytes(std::string_view s) { size += s.size(); }
  void Stream(base::ByteSource& source) { size += source.size(); }
};
struct StringSink {
  std::string* out;
  void Byte(uint8_t c) { out->push_back(static_cast<char>(c)); }
  void Bytes(std::string_view s) { out->append(s); }
  // Reads the source whole into the string. REQUIRES: its bytes are all
  // ready (its Next() never says wait); what does not come is left out.
  void Stream(base::ByteSource& source) {
    const size_t start = out->size();
    const size_t size = source.size();
    out->reserve(start + size);
    while (out->size() - start < size) {
      const base::ByteSource::Piece piece = source.Next(size - (out->size() - start), nullptr);
      if (piece.bytes.empty()) break;
      out->append(piece.bytes.data(), piece.bytes.size());
    }
  }
};

template <typename Sink>
void PutUint(Sink& sink, uint64_t v) {
  if (v < 128) {
    sink.Byte(static_cast<uint8_t>(v));
    return;
  }
  int n = static_cast<int>(UintSize(v)) - 1;
  sink.Byte(static_cast<uint8_t>(-n));
  for (int i = n - 1; i >= 0; --i) sink.Byte(static_cast<uint8_t>(v >> (8 * i)));
}
template <typename Sink>
void PutInt(Sink& sink, int64_t v) {
  PutUint(sink, ZigZag(v));
}
template <typename Sink>
void PutString(Sink& sink, std::string_view s) {
  PutUint(sink, s.size());
  sink.Bytes(s);
}
template <typename Sink>
void PutStream(Sink& sink, base::ByteSource& source) {
  PutUint(sink, source.size());
  sink.Stream(source);
}

enum class ReadStatus {
  kOk,
  kShort,  // the bytes end inside the integer
  kBad,    // a byte count above 8
};

// Reads an unsigned integer from [*p, end), advancing *p on success.
// Non-minimal forms are accepted, as other decoders of the format do.
inline ReadStatus ReadUint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  if (*p >= end) return ReadStatus::kShort;
  uint8_t first = **p;
  if (first < 128) {
    *v = first;
    ++*p;
    return ReadStatus::kOk;
  }
  size_t n = static_cast<size_t>(256 - first);
  if (n > 8) return ReadStatus::kBad;
  if (static_cast<size_t>(end - *p) < n + 1) return ReadStatus::kShort;
  uint64_t value = 0;
  for (size_t i = 1; i <= n; ++i) value = (value << 8) | (*p)[i];
  *p += n + 1;
  *v = value;
  return ReadStatus::kOk;
}

}  // namespace gob::wire

#endif  // PLATFORM_GOB_WIRE_H_
