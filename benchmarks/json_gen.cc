/*
 * Builds a JSON text of roughly a requested size from a seed. A generator supplies the
 * pseudo-random choices, and a writer appends to one string while keeping track of commas, line
 * breaks and nesting. The entry point writes a fixed head, then adds metrics while watching the
 * length of that same string, and finishes with one event. The writer checks no grammar, so
 * callers must pair each opening bracket with its closing one and follow each key with one value.
 */
#include "benchmarks/json_gen.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace benchjson {
namespace {

// SplitMix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // `n` must not be zero. The result lies in 0 to n - 1.
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

// Writes JSON the way common encoders pretty-print it: one member or
// element per line, `indent` blanks per level, ": " after keys, empty
// containers as {} and []; or, with no indentation, compactly.
class Writer {
 public:
  Writer(std::string* out, int indent) : out_(out), indent_(static_cast<size_t>(indent)) {}

  void Open(char bracket) {
    BeforeValue();
    out_->push_back(bracket);
    first_.push_back(true);
  }
  // The flag is popped before the line break, so the bracket lines up with the container's parent;
  // an empty container gets no break and stays {} or [].
  void Close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) NewLine();
    out_->push_back(bracket);
  }
  // The key takes the comma and line break for the whole member; `after_key_` then makes the
  // value's own BeforeValue() add nothing.
  void Key(std::string_view key) {
    BeforeValue();
    out_->push_back('"');
    out_->append(key);
    out_->append(indent_ > 0 ? "\": " : "\":");
    after_key_ = true;
  }
  // `text` must need no escaping beyond what it already holds.
  void String(std::string_view text) {
    BeforeValue();
    out_->push_back('"');
    out_->append(text);
    out_->push_back('"');
  }
  void Literal(std::string_view text) {
    BeforeValue();
    out_->append(text);
  }
  void Int(int64_t v) { Literal(std::to_string(v)); }
  void Fixed(double v, int digits) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", digits, v);
    Literal(buf);
  }

 private:
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value has no container around it, so it gets neither comma nor line break.
    if (first_.empty()) return;
    if (!first_.back()) out_->push_back(',');
    first_.back() = false;
    NewLine();
  }
  void NewLine() {
    if (indent_ == 0) return;
    out_->push_back('\n');
    // The depth is the number of open containers: with an indent of 2, a point's "t" sits inside
    // five, so it gets 10 blanks.
    out_->append(first_.size() * indent_, ' ');
  }

  std::string* out_;
  const size_t indent_;
  // One entry per open container, true until its first member or element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

constexpr const char* kMetricNames[] = {
    "disk.io.read_bytes", "disk.io.write_bytes", "disk.usage.ratio", "net.rx.packets",
    "net.tx.packets",     "cpu.user.seconds",    "memory.rss.bytes", "fs.inodes.free",
    "raid.rebuild.ratio", "smart.temperature",   "service.requests", "service.latency.p99"};
constexpr const char* kUnits[] = {"bytes", "ratio", "packets", "seconds", "celsius", "count", "ms"};
constexpr const char* kSeverities[] = {"info", "notice", "warning", "error"};
// The doubled backslashes leave JSON escapes such as \" in the text itself, as String() copies it
// without escaping.
constexpr const char* kMessages[] = {"Volume <data> & logs at 91% of capacity",
                                     "Scrub finished on pool \\\"tank\\\" with 0 errors",
                                     "Link speed changed: 10000 -> 25000 Mb/s",
                                     "Certificate for node renews in 14 days",
                                     "Fan 3 speed below threshold (1200 rpm < 1500 rpm)",
                                     "Firmware update available for controller \\u00e9tage 2"};

void Metric(Writer& w, Rng& rng, uint64_t index, int64_t base_time) {
  w.Open('{');
  w.Key("name");
  w.String(kMetricNames[rng.Below(std::size(kMetricNames))]);
  w.Key("unit");
  w.String(kUnits[rng.Below(std::size(kUnits))]);
  w.Key("labels");
  w.Open('{');
  w.Key("device");
  w.String("/dev/nvme" + std::to_string(rng.Below(4)) + "n1p" + std::to_string(rng.Below(8)));
  w.Key("mount");
  w.String(rng.Below(2) ? "/var/lib/data" : "/srv/archive");
  w.Key("instance");
  w.Int(static_cast<int64_t>(index));
  w.Close('}');
  w.Key("points");
  w.Open('[');
  const int points = 2 + static_cast<int>(rng.Below(4));
  for (int p = 0; p < points; ++p) {
    w.Open('{');
    w.Key("t");
    w.Int(base_time + p * 60);
    w.Key("v");
    w.Fixed(static_cast<double>(rng.Below(100000000)) / 1000.0, 3);
    w.Close('}');
  }
  w.Close(']');
  w.Key("summary");
  w.Open('{');
  w.Key("min");
  // Both bounds are drawn independently of the points above; only "count" reflects them.
  w.Fixed(static_cast<double>(rng.Below(1000)) / 10.0, 1);
  w.Key("max");
  w.Fixed(static_cast<double>(rng.Below(100000)) / 10.0, 1);
  w.Key("count");
  w.Int(points);
  w.Key("stale");
  w.Literal(rng.Below(5) == 0 ? "true" : "false");
  w.Key("thresholds");
  w.Open('[');
  w.Close(']');
  w.Close('}');
  w.Close('}');
}

}  // namespace

std::string MakeDataFile(uint64_t seed, size_t target_bytes, int indent) {
  Rng rng(seed * 0x2545F4914F6CDD1Dull + 1);
  // Seed 7 gives 1700002100. Steps of 300 exceed the 240 that a metric's points can span; the time
  // repeats for seeds 100000 apart.
  const int64_t base_time = 1700000000 + static_cast<int64_t>(seed % 100000) * 300;
  std::string out;
  out.reserve(target_bytes + 1024);
  Writer w(&out, indent);
  w.Open('{');
  w.Key("UMXService");
  w.String("storage-monitor");
  w.Key("timestamp");
  w.Int(base_time);
  w.Key("host");
  w.Open('{');
  w.Key("hostname");
  w.String("node-" + std::to_string(seed % 1000) + ".cluster.local");
  w.Key("os");
  w.Open('{');
  w.Key("name");
  w.String("Linux");
  w.Key("kernel");
  w.String("6.1.0-18-amd64");
  w.Close('}');
  w.Key("cpus");
  w.Int(16);
  w.Key("tags");
  w.Open('[');
  w.String("prod");
  w.String("rack-" + std::to_string(rng.Below(40)));
  w.Close(']');
  w.Close('}');
  // Events and the closing brackets take about this much.
  const size_t tail = 200;
  w.Key("metrics");
  w.Open('[');
  uint64_t index = 0;
  // Testing after the write guarantees one metric even for a target of 0. With a target of 10000,
  // metrics are added until the text reaches 9800 bytes.
  do {
    Metric(w, rng, index++, base_time);
  } while (out.size() + tail < target_bytes);
  w.Close(']');
  w.Key("events");
  w.Open('[');
  w.Open('{');
  w.Key("severity");
  w.String(kSeverities[rng.Below(std::size(kSeverities))]);
  w.Key("message");
  w.String(kMessages[rng.Below(std::size(kMessages))]);
  w.Key("details");
  w.Literal("null");
  w.Close('}');
  w.Close(']');
  w.Close('}');
  out.push_back('\n');
  return out;
}

}  // namespace benchjson
