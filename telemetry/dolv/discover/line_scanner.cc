#include "telemetry/dolv/discover/line_scanner.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dolv {

base::Result<size_t> StringSource::Read(std::span<char> buf) {
  size_t n = std::min({buf.size(), data_.size(), chunk_});
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

namespace {

std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Status LineTooLong() { return base::Status::Error(std::string(kLineTooLongText)); }

}  // namespace

base::Status ForEachLine(ByteSource& source, const std::function<bool(std::string_view)>& visit) {
  constexpr size_t kReadSize = 16 * 1024;
  std::vector<char> buf(kReadSize);
  // The start of a line whose line feed has not been read yet; never longer
  // than the limit, so a file of one huge line costs no more than this.
  std::string pending;
  for (;;) {
    base::Result<size_t> got = source.Read(buf);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        if (pending.size() + chunk.size() > kMaxLineBytes) return LineTooLong();
        pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      if (!pending.empty()) {
        if (pending.size() + line.size() > kMaxLineBytes) return LineTooLong();
        pending.append(line);
        line = pending;
      }
      if (line.size() > kMaxLineBytes) return LineTooLong();
      if (!visit(DropCarriageReturn(line))) return base::Status::Ok();
      pending.clear();
    }
  }
  // The last line needs no line feed. Its carriage return, if any, stands in
  // front of no line feed and so belongs to the line.
  if (!pending.empty()) visit(pending);
  return base::Status::Ok();
}

}  // namespace dolv
