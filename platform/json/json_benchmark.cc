// Throughput of the data-file check and of the rewrite into the collected
// document, on a telemetry file of about 2.5 MiB with nested members.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/json/json.h"

namespace {

constexpr size_t kTargetSize = 2560 * 1024;

// A data file as a service might write it: the two checked members, then a
// long list of nested records with texts, numbers, flags and sub-lists.
// `indent` > 0 pretty-prints it with that many blanks per level.
std::string MakeDataFile(int indent) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    if (indent > 0) {
      out += '\n';
      out.append(static_cast<size_t>(depth * indent), ' ');
    }
  };
  const char* colon = indent > 0 ? ": " : ":";
  out += '{';
  ++depth;
  newline();
  out += std::string("\"UMXService\"") + colon + "\"storage-monitor\",";
  newline();
  out += std::string("\"timestamp\"") + colon + "1700000000,";
  newline();
  out += std::string("\"samples\"") + colon + "[";
  ++depth;
  for (uint64_t i = 0; out.size() < kTargetSize; ++i) {
    if (i > 0) out += ',';
    newline();
    out += '{';
    ++depth;
    newline();
    out += std::string("\"id\"") + colon + std::to_string(i * 7919) + ",";
    newline();
    out += std::string("\"device\"") + colon + "\"/dev/disk/by-id/wwn-0x5000c500" +
           std::to_string(i) + "\",";
    newline();
    out += std::string("\"label\"") + colon + "\"volume <data> & logs \\u00e9\\n\",";
    newline();
    out += std::string("\"usage\"") + colon + "0.7312,";
    newline();
    out += std::string("\"healthy\"") + colon + (i % 3 ? "true" : "false") + ",";
    newline();
    out += std::string("\"counters\"") + colon + "[";
    ++depth;
    for (int k = 0; k < 4; ++k) {
      if (k > 0) out += ',';
      newline();
      out += std::to_string(i * 31 + k * 1000003);
    }
    --depth;
    newline();
    out += "],";
    newline();
    out += std::string("\"owner\"") + colon + "{";
    ++depth;
    newline();
    out += std::string("\"name\"") + colon + "\"svc-account\",";
    newline();
    out += std::string("\"groups\"") + colon + "[]";
    --depth;
    newline();
    out += '}';
    --depth;
    newline();
    out += '}';
  }
  --depth;
  newline();
  out += ']';
  --depth;
  newline();
  out += '}';
  return out;
}

const std::string& DataFile(int indent) {
  static const std::string compact = MakeDataFile(0);
  static const std::string pretty = MakeDataFile(2);
  return indent > 0 ? pretty : compact;
}

void BM_CheckDataFile(benchmark::State& state) {
  const std::string& file = DataFile(static_cast<int>(state.range(0)));
  const json::Field fields[] = {json::Field::String("UMXService", nullptr),
                                json::Field::Int64("timestamp", nullptr)};
  const json::Record record{"main.TelemetryInfoFormat", fields};
  for (auto _ : state) {
    base::Status s = json::ReadRecord(file, record);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_CheckDataFile)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// The collection's check, which measures the rewrite in the same pass.
void BM_CheckAndMeasure(benchmark::State& state) {
  const std::string& file = DataFile(static_cast<int>(state.range(0)));
  const json::Field fields[] = {json::Field::String("UMXService", nullptr),
                                json::Field::Int64("timestamp", nullptr)};
  const json::Record record{"main.TelemetryInfoFormat", fields};
  size_t size = 0;
  for (auto _ : state) {
    base::Status s = json::ReadRecordMeasured(file, record, 3, &size);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["out_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CheckAndMeasure)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Validate(benchmark::State& state) {
  const std::string& file = DataFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    base::Status s = json::Validate(file);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_Validate)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// The rewrite into a document that already holds some text, as in the
// collection (output kept between rounds, so its capacity is reused).
void BM_AppendIndentedRaw(benchmark::State& state) {
  const std::string& file = DataFile(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.assign("{\n    \"ServerGUID\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n");
    json::AppendIndentedRaw(&out, file, 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_AppendIndentedRaw)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same into a fresh string each round (the collection's first file).
void BM_AppendIndentedRawFresh(benchmark::State& state) {
  const std::string& file = DataFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    json::AppendIndentedRaw(&out, file, 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_AppendIndentedRawFresh)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// The rewrite as the connection pulls it: 256 KiB at a time into one
// buffer. Bytes counted are those of the output.
void BM_IndentedRawWriterPieces(benchmark::State& state) {
  const std::string& file = DataFile(static_cast<int>(state.range(0)));
  static std::string buffer(256 * 1024, '\0');
  size_t total = 0;
  for (auto _ : state) {
    json::IndentedRawWriter writer(file, 3);
    while (size_t n = writer.Fill(buffer.data(), buffer.size())) total += n;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_IndentedRawWriterPieces)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_AppendQuoted(benchmark::State& state) {
  const std::string text = "1b4e28ba-2fa1-41d2-883f-0016d3cca427 <caf\xc3\xa9> & more text";
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendQuoted(&out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendQuoted);

}  // namespace
