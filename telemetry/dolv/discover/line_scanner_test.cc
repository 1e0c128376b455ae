#include "telemetry/dolv/discover/line_scanner.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dolv {
namespace {

// "OK [a|b|c]" or "<error> [a|b]": every line seen, and how the walk ended.
std::string Scan(ByteSource& source) {
  std::string seen;
  base::Status s = ForEachLine(source, [&](std::string_view line) {
    seen.append(seen.empty() ? "" : "|").append(line);
    return true;
  });
  return s.ToString() + " [" + seen + "]";
}

std::string Scan(std::string_view data, size_t chunk) {
  StringSource source(data, chunk);
  return Scan(source);
}

const std::string kTooLong(kLineTooLongText);

struct LineCase {
  std::string data;
  std::string want;
};

TEST(LineScannerTest, SplitsLinesAlikeForEveryChunkSize) {
  const std::string max(kMaxLineBytes, 'x');
  const std::string max_less_cr(kMaxLineBytes - 1, 'x');
  const LineCase cases[] = {
      {"", "OK []"},
      {"a\nb\n", "OK [a|b]"},
      {"a\nb", "OK [a|b]"},          // last line without line feed
      {"a\n\nb\n\n", "OK [a||b|]"},  // empty lines are lines
      {"a\r\nb\r\n", "OK [a|b]"},    // one carriage return before LF dropped
      {"a\r\r\n", "OK [a\r]"},       // only one
      {"a\rb\n", "OK [a\rb]"},       // a lone CR is an ordinary byte
      {"a\nb\r", "OK [a|b\r]"},      // no LF behind it: the CR stays
      {"\n", "OK []"},
      {"\r\n", "OK []"},
      {"a\t=b \n", "OK [a\t=b ]"},
      {max + "\n" + "after\n", "OK [" + max + "|after]"},
      {max, "OK [" + max + "]"},
      {max + "x\nafter\n", kTooLong + " []"},
      {max + "x", kTooLong + " []"},
      {"first\n" + max + "\r\nafter\n", kTooLong + " [first]"},  // the CR counts
      {max_less_cr + "\r\nafter", "OK [" + max_less_cr + "|after]"},
  };
  for (const LineCase& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      EXPECT_EQ(Scan(c.data, chunk), c.want)
          << "input (" << c.data.size() << " bytes): " << c.data.substr(0, 40) << " chunk "
          << chunk;
    }
  }
}

TEST(LineScannerTest, VisitorStopsTheWalk) {
  StringSource source("a\nb\nc\n");
  std::vector<std::string> seen;
  base::Status s = ForEachLine(source, [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "b";
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Endless input without a line feed: the walk must end at the limit, having
// read little more than one line's worth.
class EndlessSource : public ByteSource {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    std::fill(buf.begin(), buf.end(), 'y');
    delivered += buf.size();
    return buf.size();
  }
  size_t delivered = 0;
};

TEST(LineScannerTest, EndlessLineEndsAtTheLimitWithBoundedReading) {
  EndlessSource source;
  EXPECT_EQ(Scan(source), kTooLong + " []");
  EXPECT_GT(source.delivered, kMaxLineBytes);
  EXPECT_LE(source.delivered, kMaxLineBytes + 64 * 1024);
}

// Gives some bytes, then fails.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return base::Status::FromErrno("read", "/conf", EIO);
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

TEST(LineScannerTest, ReadErrorEndsTheWalkAndDropsTheCutLine) {
  FailingSource source("a\nb\npartial");
  EXPECT_EQ(Scan(source), "read /conf: input/output error [a|b]");
}

}  // namespace
}  // namespace dolv
