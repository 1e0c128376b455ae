#ifndef TELEMETRY_DOLV_DISCOVER_LINE_SCANNER_H_
#define TELEMETRY_DOLV_DISCOVER_LINE_SCANNER_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/status.h"

namespace dolv {

// The longest line the configuration readers accept, in bytes, not counting
// its line feed (a carriage return in front of the line feed does count).
inline constexpr size_t kMaxLineBytes = 65535;

// The error that ends a read at the first line longer than kMaxLineBytes.
inline constexpr std::string_view kLineTooLongText = "bufio.Scanner: token too long";

// Where the line reader gets its bytes from: a file, or memory in tests and
// the fuzzer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `buf` and says how many bytes it wrote; 0 means the
  // input has ended. REQUIRES: !buf.empty()
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A ByteSource over bytes in memory, handed out at most `chunk` bytes per
// Read (so tests can cut lines at any point). `data` must outlive it.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data, size_t chunk = 16 * 1024)
      : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
  const size_t chunk_;
};

// Hands `visit` each line of `source`, in order, until the input ends or
// `visit` returns false. A line ends at a line feed, which is not part of it;
// one carriage return directly in front of the line feed is dropped too; a
// last line without a line feed is handed over like any other (an empty
// remainder after the last line feed is no line). The line passed to `visit`
// lives only for that call.
//
// Returns OK when the input ended or `visit` stopped the walk. Returns the
// source's read error when a Read fails (a line cut off by the failure is
// not handed over), and kLineTooLongText at the first line over
// kMaxLineBytes; nothing after a failure is seen. Memory stays bounded by
// the line limit plus one read buffer, whatever the input.
base::Status ForEachLine(ByteSource& source, const std::function<bool(std::string_view)>& visit);

}  // namespace dolv

#endif  // TELEMETRY_DOLV_DISCOVER_LINE_SCANNER_H_
