#include "telemetry/agent/methods/document_source.h"
#include "telemetry/agent/methods/drain_for_test.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/mutex.h"
#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "platform/tasks/pool.h"
#include "telemetry/agent/methods/timestamp.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

std::vector<DocumentElement> Elements(const std::vector<std::string>& accepted) {
  std::vector<DocumentElement> elements;
  for (const std::string& raw : accepted) {
    std::string indented;
    json::AppendIndentedRaw(&indented, raw, kEmbeddedDepth);
    elements.push_back(DocumentElement{raw, indented.size()});
  }
  return elements;
}

// The document comes out the same in pieces of any size, of exactly the
// announced length, with "Telemetry" null when no file was accepted:
// generated whole, or streamed from a ring of a byte (each step cut, the
// ring wrapping all the time), a few, or plenty, generated on the pool
// ahead of the reader. A source given up half-way stops its work.
TEST(DocumentSourceTest, PiecesOfAnySizeMakeTheWholeDocument) {
  const std::string head =
      "{\n    \"ServerGUID\": \"g\",\n    \"Timestamp\": \"t\",\n    \"Telemetry\": ";
  struct Case {
    std::vector<std::string> accepted;
    std::string want;
  } cases[] = {
      {{}, head + "null\n}"},
      {{"null"},
       head + "[\n        {\n            \"ServiceTelemetryInfo\": null\n        }\n    ]\n}"},
      {{"{\"a\":[1]}", "[]", std::string(200, '[') + std::string(200, ']')}, ""},
  };
  tasks::Pool pool({.max_threads = 2, .idle_life = 10s});
  const std::shared_ptr<tasks::Queue> queue = pool.NewQueue(4);
  for (const Case& c : cases) {
    const std::string whole = BuildDocument("g", "t", c.accepted);
    if (!c.want.empty()) {
      EXPECT_EQ(whole, c.want);
    }
    const std::vector<DocumentElement> elements = Elements(c.accepted);
    for (size_t piece : {1, 3, 7, 4096}) {
      Document document("g", "t", elements);
      EXPECT_EQ(document.size(), whole.size());
      std::string got;
      std::string buf(piece, '\0');
      while (size_t n = document.Produce(buf.data(), buf.size())) got.append(buf, 0, n);
      EXPECT_TRUE(got == whole) << "generated in pieces of " << piece;
    }
    for (size_t ring : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      // A hand-over per byte or few: slow, and says nothing more on a long
      // document.
      if (ring < 64 && whole.size() > 4096) continue;
      for (size_t piece : {1, 3, 7, 4096}) {
        SCOPED_TRACE(base::StrCat("ring ", ring, ", in pieces of ", piece));
        std::unique_ptr<DocumentSource> source =
            DocumentSource::Make(std::make_unique<Document>("g", "t", elements), queue, ring);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->size(), whole.size());
        EXPECT_TRUE(Drain(*source, piece) == whole);
        EXPECT_TRUE(source->Next(8, nullptr).bytes.empty());
        EXPECT_FALSE(source->Next(8, nullptr).wait);
      }
      std::unique_ptr<DocumentSource> dropped =
          DocumentSource::Make(std::make_unique<Document>("g", "t", elements), queue, ring);
      EXPECT_FALSE(Drain(*dropped, 16).empty());
    }
  }
  pool.WaitIdle();
}

// A rewrite shorter than its measure (a fault) ends the document early
// instead of leaving its reader waiting for bytes that never come.
TEST(DocumentSourceTest, AShortRewriteEndsTheDocument) {
  std::string indented;
  json::AppendIndentedRaw(&indented, "[1]", kEmbeddedDepth);
  const std::vector<DocumentElement> elements{{"[1]", indented.size() + 100}};
  Document whole("g", "t", elements);
  EXPECT_LT(whole.Whole().size(), whole.size());
  tasks::Pool pool({.max_threads = 1, .idle_life = 10s});
  std::unique_ptr<DocumentSource> source =
      DocumentSource::Make(std::make_unique<Document>("g", "t", elements), pool.NewQueue(1), 64);
  ASSERT_NE(source, nullptr);
  EXPECT_LT(Drain(*source, 7).size(), source->size());
}

// Nobody waits: a reader that finds no bytes is told so at once, while the
// work that would generate them waits for the pool (here its queue's one
// place is taken), and its `ready` comes only after that work has run. A
// reader that stalls holds no thread: with the ring full, the work ends.
TEST(DocumentSourceTest, TheReaderIsToldToWaitAndNeverWaits) {
  std::vector<std::string> accepted;
  for (int i = 0; i < 200; ++i) accepted.push_back(base::StrCat("{\"n\":", i, "}"));
  const std::string whole = BuildDocument("g", "t", accepted);
  tasks::Pool pool({.max_threads = 2, .idle_life = 10s});
  const std::shared_ptr<tasks::Queue> queue = pool.NewQueue(1);
  base::Mutex mu;
  base::CondVar cv;
  bool held = false;
  bool released = false;
  std::vector<std::string> order;
  queue->Submit([&] {
    base::MutexLock l(&mu);
    held = true;
    cv.NotifyAll();
    while (!released) cv.Wait(l);
  });
  {
    base::MutexLock l(&mu);
    while (!held) cv.Wait(l);
  }
  constexpr size_t kRing = 1024;
  ASSERT_LT(kRing * 4, whole.size());
  std::unique_ptr<DocumentSource> source =
      DocumentSource::Make(std::make_unique<Document>("g", "t", Elements(accepted)), queue, kRing);
  ASSERT_NE(source, nullptr);
  const base::ByteSource::Piece first = source->Next(100, [&] {
    base::MutexLock l(&mu);
    order.push_back("ready");
    cv.NotifyAll();
  });
  EXPECT_TRUE(first.wait);
  EXPECT_TRUE(first.bytes.empty());
  {
    base::MutexLock l(&mu);
    order.push_back("released");
    released = true;
    cv.NotifyAll();
    while (order.size() < 2) cv.Wait(l);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"released", "ready"}));
  // The reader takes nothing more for now: the work fills the ring and
  // ends, holding no thread.
  pool.WaitIdle();
  std::string got;
  const base::ByteSource::Piece next = source->Next(kRing * 2, nullptr);
  EXPECT_EQ(next.bytes.size(), kRing);
  got.append(next.bytes.data(), next.bytes.size());
  got += Drain(*source, 100);
  EXPECT_TRUE(got == whole);
}

TEST(TimestampTest, GoTimeForm) {
  env::LocalTime t{2024, 3, 1, 12, 0, 0, 500000000, 0, "UTC"};
  EXPECT_EQ(FormatTimestamp(t, 12s + 1ns), "2024-03-01 12:00:00.5 +0000 UTC m=+12.000000001");
  env::LocalTime whole{2026, 12, 15, 4, 5, 6, 0, -(7 * 3600 + 30 * 60), ""};
  EXPECT_EQ(FormatTimestamp(whole, 0ns), "2026-12-15 04:05:06 -0730 -0730 m=+0.000000000");
  env::LocalTime fine{2026, 1, 2, 3, 4, 5, 123456789, 3600, "CET"};
  EXPECT_EQ(FormatTimestamp(fine, 3723s),
            "2026-01-02 03:04:05.123456789 +0100 CET m=+3723.000000000");
}

}  // namespace
}  // namespace agent
