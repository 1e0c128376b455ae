/*
 * Encodes and decodes the one-byte-tag, definite-length BER elements declared in the header. The
 * encoders all end in Tlv, which puts a tag and the shortest length field in front of the
 * contents. On the decoding side ParseHeader is the single place that interprets a header:
 * ElementSize uses it to tell a stream reader how many bytes to wait for, and Reader uses it to
 * step through a buffer that is already complete. An unfinished header is therefore an empty
 * optional there, which ElementSize passes on and Reader::Next turns into an error.
 */
#include "platform/ldap/ber.h"

#include "platform/base/str_util.h"

namespace ldap::ber {

using base::Result;
using base::Status;

namespace {

// Longest length field we accept after the 0x8N byte: four bytes reach
// far beyond kMaxMessageSize. Peers that always use the 0x84 form exist.
constexpr size_t kMaxLengthBytes = 4;

// Lengths below 0x80 take one byte; longer ones take 0x80 plus a count, then that many big-endian
// bytes. The loop collects the bytes lowest first and the last loop writes them back reversed: 256
// gives 00, 01 and goes out as 82 01 00.
void AppendLength(std::string* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<char>(length));
    return;
  }
  char bytes[sizeof(size_t)];
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) bytes[n++] = static_cast<char>(v & 0xff);
  out->push_back(static_cast<char>(0x80 | n));
  while (n > 0) out->push_back(bytes[--n]);
}

std::string TagName(uint8_t tag) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  out.push_back(kHex[tag >> 4]);
  out.push_back(kHex[tag & 0xf]);
  return out;
}

// Parses the header at the start of `data`: the tag, the header size and the
// contents length. nullopt when `data` ends inside the header.
struct Header {
  uint8_t tag;
  // Tag and length field together: 2 in the short form, up to 6 with four length bytes.
  size_t header_size;
  size_t length;
};

Result<std::optional<Header>> ParseHeader(std::string_view data) {
  if (data.empty()) return std::optional<Header>();
  uint8_t tag = static_cast<uint8_t>(data[0]);
  // Five set low bits announce a tag number that continues in further bytes. This is tested before
  // the size, so such a tag fails at once instead of asking for more input.
  if ((tag & 0x1f) == 0x1f) {
    return Status::Error(base::StrCat("ber: unsupported high tag number in tag ", TagName(tag)));
  }
  if (data.size() < 2) return std::optional<Header>();
  uint8_t first = static_cast<uint8_t>(data[1]);
  if (first < 0x80) return std::optional<Header>(Header{tag, 2, first});
  size_t count = first & 0x7f;
  if (count == 0) return Status::Error("ber: indefinite length not allowed");
  // Rejected before the length bytes are awaited, which also keeps the value below within 32 bits.
  if (count > kMaxLengthBytes) {
    return Status::Error(base::StrCat("ber: length field of ", count, " bytes too long"));
  }
  if (data.size() < 2 + count) return std::optional<Header>();
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
  }
  return std::optional<Header>(Header{tag, 2 + count, length});
}

}  // namespace

std::string Tlv(uint8_t tag, std::string_view contents) {
  std::string out;
  // Six bytes cover the tag and a length field of up to five bytes.
  out.reserve(contents.size() + 6);
  out.push_back(static_cast<char>(tag));
  AppendLength(&out, contents.size());
  out.append(contents);
  return out;
}

std::string Integer(uint8_t tag, int64_t value) {
  // Two's complement, big-endian, in the fewest bytes that keep the sign.
  unsigned char bytes[8];
  int n = 0;
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) bytes[7 - i] = static_cast<unsigned char>(v >> (8 * i));
  // A leading byte is redundant when it only repeats the sign bit of the next one. 128 stays 00
  // 80, since a lone 80 would read as -128. Stopping at 7 leaves one byte for 0 and -1.
  while (n < 7 && ((bytes[n] == 0x00 && (bytes[n + 1] & 0x80) == 0) ||
                   (bytes[n] == 0xff && (bytes[n + 1] & 0x80) != 0))) {
    ++n;
  }
  return Tlv(tag, std::string_view(reinterpret_cast<const char*>(bytes + n), 8 - n));
}

std::string Boolean(uint8_t tag, bool value) {
  // The explicit size of 1 is needed: taken as a C string, "\x00" would be empty.
  return Tlv(tag, std::string_view(value ? "\xff" : "\x00", 1));
}

Result<std::optional<size_t>> ElementSize(std::string_view prefix, size_t max_size) {
  Result<std::optional<Header>> header = ParseHeader(prefix);
  if (!header.ok()) return header.status();
  if (!header->has_value()) return std::optional<size_t>();
  const Header& h = **header;
  // Four length bytes at most: the sum cannot overflow.
  if (h.header_size + h.length > max_size) {
    return Status::Error(base::StrCat("ber: element of ", h.header_size + h.length,
                                      " bytes exceeds the limit of ", max_size, " bytes"));
  }
  return std::optional<size_t>(h.header_size + h.length);
}

std::optional<uint8_t> Reader::PeekTag() const {
  if (rest_.empty()) return std::nullopt;
  return static_cast<uint8_t>(rest_[0]);
}

Result<Element> Reader::Next() {
  Result<std::optional<Header>> header = ParseHeader(rest_);
  if (!header.ok()) return header.status();
  if (!header->has_value()) return Status::Error("ber: truncated element header");
  const Header& h = **header;
  // ParseHeader returns a header only when all its bytes are present, so the subtraction cannot
  // wrap. On failure rest_ is left where it was.
  if (h.length > rest_.size() - h.header_size) {
    return Status::Error(base::StrCat("ber: element length ", h.length, " exceeds the ",
                                      rest_.size() - h.header_size, " bytes present"));
  }
  Element e{h.tag, rest_.substr(h.header_size, h.length)};
  rest_.remove_prefix(h.header_size + h.length);
  return e;
}

Result<std::string_view> Reader::Expect(uint8_t tag) {
  Result<Element> e = Next();
  if (!e.ok()) return e.status();
  if (e->tag != tag) {
    return Status::Error(
        base::StrCat("ber: expected tag ", TagName(tag), ", got ", TagName(e->tag)));
  }
  return e->contents;
}

Result<int64_t> Reader::ExpectInteger(uint8_t tag) {
  Result<std::string_view> c = Expect(tag);
  if (!c.ok()) return c.status();
  if (c->empty() || c->size() > 8) {
    return Status::Error(base::StrCat("ber: integer of ", c->size(), " bytes"));
  }
  // Starting from all ones for a negative number extends the sign over the bytes not sent: ff 7f
  // becomes -129. With eight bytes the start value is shifted out entirely. Longer than necessary
  // encodings, such as 00 05, are accepted.
  uint64_t v = (static_cast<uint8_t>((*c)[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (char ch : *c) v = (v << 8) | static_cast<uint8_t>(ch);
  return static_cast<int64_t>(v);
}

Result<bool> Reader::ExpectBoolean(uint8_t tag) {
  Result<std::string_view> c = Expect(tag);
  if (!c.ok()) return c.status();
  if (c->size() != 1) return Status::Error(base::StrCat("ber: boolean of ", c->size(), " bytes"));
  // Any non-zero byte counts as true, although Boolean() writes 0xff.
  return (*c)[0] != 0;
}

}  // namespace ldap::ber
