#include "telemetry/agent/methods/collection.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <span>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/str_util.h"
#include "platform/env/test_env.h"
#include "platform/json/json.h"
#include "telemetry/agent/methods/spool.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// Reads a source whole, `piece` bytes at a time, as a connection would:
// borrowed when the source lends them.
std::string Drain(DocumentStream& source, size_t piece = 256 * 1024) {
  std::string out;
  if (source.lends()) {
    for (;;) {
      const std::span<const char> lent = source.Lend(piece);
      if (lent.empty()) return out;
      EXPECT_LE(lent.size(), piece);
      out.append(lent.data(), lent.size());
    }
  }
  std::string buf(piece, '\0');
  while (size_t n = source.Fill(buf.data(), buf.size())) out.append(buf, 0, n);
  return out;
}

// The document a collection hands back: streamed, or (none) empty.
std::string Doc(MethodOutcome& out) {
  if (!out.document) return out.reply.JsonBytes;
  const size_t size = out.document->size();
  std::string doc = Drain(*out.document);
  EXPECT_EQ(doc.size(), size) << "the announced length";
  out.document.reset();
  return doc;
}

// Every entry below `dir`, relative, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's modification time to `age` before now.
void Age(const std::string& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    t_.MakeDirs();
    t_.OpenLog();
    state_.set_server_guid(kGuid);
    t_.env.SetNow(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 500ms);
    t_.env.SetSinceStart(12s + 1ns);
  }

  std::string Data(const std::string& name) { return t_.paths.data_dir + name; }
  void Drop(const std::string& name, std::string_view content) {
    env::WriteTestFile(Data(name), content);
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string Log() { return t_.LogText(); }
  // The one collection folder in staging.
  std::string StagedFolder() {
    for (const auto& e : std::filesystem::directory_iterator(t_.paths.data_dir + kStagingDirName)) {
      return e.path().filename().string();
    }
    return "(none)";
  }

  MethodOutcome Collect(const CollectionLimits& limits = CollectionLimits()) {
    return CollectTelemetry(t_.ctx, state_, limits);
  }
  // The fake clock at the real time, for the rule on recently modified
  // files (the file system stamps files with the real one).
  void ClockAtRealTime() { t_.env.SetNow(std::chrono::system_clock::now()); }

  telemetry::testing::TestContext t_;
  AgentState state_;
};

TEST_F(CollectionTest, OneFileGivesTheDocumentAndGoesOnlyAfterDelivery) {
  Drop("svc.json", R"({"UMXService":"disk","timestamp":1700000000})");
  MethodOutcome out = Collect();
  ASSERT_TRUE(out.call_error.ok());
  EXPECT_EQ(out.reply.HttpRespCode, 200);
  EXPECT_FALSE(out.reply.Err);
  EXPECT_EQ(Doc(out),
            "{\n    \"ServerGUID\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n"
            "    \"Timestamp\": \"2024-03-01 12:00:00.5 +0000 UTC m=+12.000000001\",\n"
            "    \"Telemetry\": [\n        {\n            \"ServiceTelemetryInfo\": {\n"
            "                \"UMXService\": \"disk\",\n                \"timestamp\": 1700000000\n"
            "            }\n        }\n    ]\n}");
  // Until the reply is delivered the file waits in the collection's staging
  // folder.
  EXPECT_EQ(Tree(t_.paths.data_dir),
            (std::vector<std::string>{".agent-staging", ".agent-staging/" + StagedFolder(),
                                      ".agent-staging/" + StagedFolder() + "/svc.json"}));
  ASSERT_TRUE(out.delivery.delivered);
  out.delivery.delivered();
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  EXPECT_THAT(Log(), HasSubstr(" Collection delivered: 1 files delivered, 0 rejected, 0 left for "
                               "a later collection, 304 bytes\n"));
}

TEST_F(CollectionTest, AcceptedAndRejectedContents) {
  struct Case {
    const char* content;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"null", true},
      {"{}", true},
      {R"({"UMXService":"a","timestamp":1,"extra":{"n":[1,{"k":null}]}})", true},
      {R"({"umxservice":"lower case key","TIMESTAMP":-9223372036854775808})", true},
      {"not json", false},
      {"", false},
      {"[]", false},
      {R"({"timestamp":1.5})", false},
      {R"({"timestamp":"1"})", false},
      {R"({"timestamp":9223372036854775808})", false},
      {R"({"umxservice":5})", false},
      {R"({"a":1} {"b":2})", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) Drop("f" + std::to_string(i), cases[i].content);
  MethodOutcome out = Collect();
  ASSERT_TRUE(out.call_error.ok());
  const std::string doc = Doc(out);
  size_t entries = 0;
  for (size_t pos = 0; (pos = doc.find("\"ServiceTelemetryInfo\"", pos)) != std::string::npos;
       ++pos)
    ++entries;
  EXPECT_EQ(entries, 4u) << doc;
  const std::string log = Log();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string line = "Error while unmarshal the json, file : " + Data("f" + std::to_string(i)) +
                       " is not json or format is not as per telemetry, err : ";
    EXPECT_EQ(log.find(line) != std::string::npos, !cases[i].accepted) << cases[i].content;
  }
  EXPECT_THAT(log, HasSubstr("err : json: cannot unmarshal number 1.5 into Go struct field "
                             "TelemetryInfoFormat.timestamp of type int64"));
  out.delivery.delivered();
  auto left = t_.env.ListDir(t_.paths.data_dir);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST_F(CollectionTest, ANameWithALineFeedIsOneLogLineEscaped) {
  // A file name holds no slash, so no date of a line either; the rest of one.
  const std::string forged = "13:00:00 Cannot register to telemetry server. Exiting.";
  Drop("x\n" + forged, "not json");
  Age(Data("x\n" + forged), 2min);
  ClockAtRealTime();
  MethodOutcome out = Collect();
  ASSERT_TRUE(out.call_error.ok());
  Doc(out);
  out.delivery.delivered();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Json file " + Data("x\\n" + forged) + "\n"));
  EXPECT_THAT(log, HasSubstr("file : " + Data("x\\n" + forged) + " is not json"));
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
    EXPECT_NE(log.compare(at + 1, forged.size(), forged), 0) << log;
}

TEST_F(CollectionTest, NothingAcceptedGivesNullTelemetry) {
  Drop("bad", "x");
  MethodOutcome out = Collect();
  EXPECT_THAT(Doc(out), ::testing::EndsWith("\"Telemetry\": null\n}"));
}

TEST_F(CollectionTest, EmbeddedTextIsEscapedAndCompacted) {
  Drop("a", "{ \"UMXService\" : \"<x>&\" ,\n \"v\": [ ] , \"n\": 1.50e+10, \"u\": \"\\u0041\" }");
  MethodOutcome out = Collect();
  EXPECT_THAT(Doc(out), HasSubstr("{\n                \"UMXService\": \"\\u003cx\\u003e\\u0026\",\n"
                                  "                \"v\": [],\n                \"n\": 1.50e+10,\n"
                                  "                \"u\": \"\\u0041\"\n            }"));
}

TEST_F(CollectionTest, MissingDirectoryFailsTheCallWithGoText) {
  std::filesystem::remove_all(t_.paths.data_dir);
  MethodOutcome out = Collect();
  EXPECT_EQ(out.call_error.message(), "open " + t_.paths.data_dir + ": no such file or directory");
  EXPECT_THAT(Log(), HasSubstr(" failed opening directory: " + t_.paths.data_dir + ", err: open " +
                               t_.paths.data_dir + ": no such file or directory\n"));
  EXPECT_THAT(Log(), HasSubstr(" Error in reading the direcotry or no json file found\n"));
}

TEST_F(CollectionTest, EmptyDirectoryOrOnlySubdirectories) {
  for (bool with_subdir : {false, true}) {
    if (with_subdir) {
      ASSERT_EQ(::mkdir(Data("sub").c_str(), 0755), 0);
    }
    MethodOutcome out = Collect();
    EXPECT_TRUE(out.call_error.ok());
    EXPECT_EQ(out.reply.HttpRespCode, 200);
    EXPECT_EQ(Doc(out), "");
    EXPECT_FALSE(out.delivery.delivered);
  }
  EXPECT_TRUE(Exists(Data("sub")));
  EXPECT_THAT(Log(), HasSubstr(" No telemetry file available\n"));
}

TEST_F(CollectionTest, LinksAndFifosAreRejectedAndOnlyTheEntryRemoved) {
  const std::string target = t_.root + "/outside.json";
  env::WriteTestFile(target, R"({"UMXService":"secret"})");
  ASSERT_EQ(::symlink(target.c_str(), Data("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Data("fifo").c_str(), 0644), 0);
  Drop("ok", "{}");
  MethodOutcome out = Collect();  // must not block on the FIFO
  EXPECT_EQ(Doc(out).find("secret"), std::string::npos);
  out.delivery.delivered();
  EXPECT_FALSE(Exists(Data("link")));
  EXPECT_FALSE(Exists(Data("fifo")));
  EXPECT_EQ(env::ReadTestFile(target), R"({"UMXService":"secret"})");
}

TEST_F(CollectionTest, EmptyGuidIsAHandledFailureAndKeepsFiles) {
  state_.set_server_guid("");
  Drop("a", "{}");
  MethodOutcome out = Collect();
  EXPECT_TRUE(out.call_error.ok());
  EXPECT_TRUE(out.reply.Err);
  EXPECT_EQ(out.reply.HttpErrorCode, ErrInternalError);
  EXPECT_EQ(out.reply.HttpErrorMessage, "Error in processing json");
  EXPECT_EQ(out.reply.HttpRespCode, 500);
  EXPECT_FALSE(out.delivery.delivered);
  EXPECT_TRUE(Exists(Data("a")));
}

TEST_F(CollectionTest, LostReplyKeepsFilesForTheNextCollection) {
  Drop("a", "{}");
  {
    MethodOutcome lost = Collect();
    EXPECT_NE(Doc(lost).find("ServiceTelemetryInfo"), std::string::npos);
  }  // dropped without delivery
  EXPECT_TRUE(Exists(Data("a")));
  MethodOutcome again = Collect();
  EXPECT_NE(Doc(again).find("ServiceTelemetryInfo"), std::string::npos);
}

TEST_F(CollectionTest, ConcurrentCollectionsReportEachFileOnce) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i)
    Drop("f" + std::to_string(i), "{\"UMXService\":\"s" + std::to_string(i) + "\"}");
  std::vector<std::string> docs(4);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      MethodOutcome out = Collect();
      docs[t] = Doc(out);
      if (out.delivery.delivered) out.delivery.delivered();
    });
  }
  for (auto& c : callers) c.join();
  for (int i = 0; i < kFiles; ++i) {
    std::string needle = "\"s" + std::to_string(i) + "\"";
    int seen = 0;
    for (const std::string& d : docs) seen += d.find(needle) != std::string::npos;
    EXPECT_EQ(seen, 1) << needle;
  }
}

// The document comes out the same in pieces of any size, of exactly the
// announced length, with "Telemetry" null when no file was accepted.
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
  // Generated by the reader, or by a thread ahead of it with room for a
  // byte (each step cut, the ring wrapping all the time), a few, or all;
  // read by copy or borrowed.
  constexpr size_t kNoThread = 0;
  for (const Case& c : cases) {
    const std::string whole = BuildDocument("g", "t", c.accepted);
    if (!c.want.empty()) {
      EXPECT_EQ(whole, c.want);
    }
    std::vector<DocumentSource::Element> elements;
    for (const std::string& raw : c.accepted) {
      std::string indented;
      json::AppendIndentedRaw(&indented, raw, 3);
      elements.push_back(DocumentSource::Element{raw, indented.size()});
    }
    for (size_t ahead : {kNoThread, size_t{1}, size_t{7}, size_t{1} << 20}) {
      // A hand-over per byte or few: slow, and says nothing more on a long
      // document.
      if (ahead != kNoThread && ahead < 64 && whole.size() > 4096) continue;
      for (bool borrowed : {false, true}) {
        for (size_t piece : {1, 3, 7, 4096}) {
          SCOPED_TRACE(base::StrCat("ahead ", ahead, borrowed ? ", borrowed" : ", copied",
                                    " in pieces of ", piece));
          DocumentSource source("g", "t", elements, nullptr, ahead == kNoThread ? SIZE_MAX : 0,
                                ahead);
          EXPECT_EQ(source.ahead(), ahead != kNoThread);
          EXPECT_EQ(source.lends(), ahead != kNoThread);
          EXPECT_EQ(source.size(), whole.size());
          std::string got;
          if (borrowed) {
            got = Drain(source, piece);
          } else {
            std::string buf(piece, '\0');
            while (size_t n = source.Fill(buf.data(), buf.size())) got.append(buf, 0, n);
          }
          EXPECT_TRUE(got == whole);
          char rest[8];
          EXPECT_EQ(source.Fill(rest, sizeof rest), 0u);
        }
      }
      // Given up half-way: the thread stops, nothing waits for it.
      DocumentSource dropped("g", "t", elements, nullptr, ahead == kNoThread ? SIZE_MAX : 0, ahead);
      char some[16];
      EXPECT_GT(dropped.Fill(some, sizeof some), 0u);
    }
  }
}

// A rewrite shorter than its measure (a fault) ends the document early
// instead of leaving its reader waiting for bytes that never come.
TEST(DocumentSourceTest, AShortRewriteEndsTheDocument) {
  std::string indented;
  json::AppendIndentedRaw(&indented, "[1]", 3);
  for (size_t ahead_from : {SIZE_MAX, size_t{0}}) {
    DocumentSource source("g", "t", {{"[1]", indented.size() + 100}}, nullptr, ahead_from, 64);
    EXPECT_EQ(source.ahead(), ahead_from == 0);
    const std::string doc = Drain(source, 7);
    EXPECT_LT(doc.size(), source.size());
  }
}

// A content read and then not kept gives its room back: the next one takes
// the same place, so rejected files never add up in memory.
TEST(ContentStoreTest, TheLatestRoomIsGivenBack) {
  ContentStore store;
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    char* kept = store.Allocate(size);
    std::memset(kept, 'k', size);
    char* dropped = store.Allocate(size);
    std::memset(dropped, 'd', size);
    store.ReleaseLast(dropped, size);
    char* next = store.Allocate(size);
    if (size >= 64 * 1024) {
      EXPECT_EQ(next, dropped);
    }
    std::memset(next, 'n', size);
    EXPECT_EQ(std::string_view(kept, size), std::string(size, 'k'));
  }
}

TEST_F(CollectionTest, DocumentWithAFullFractionInTheTimestamp) {
  t_.env.SetNow(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 123456789ns);
  Drop("svc.json", "null");
  MethodOutcome out = Collect();
  EXPECT_EQ(Doc(out),
            "{\n    \"ServerGUID\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n"
            "    \"Timestamp\": \"2024-03-01 12:00:00.123456789 +0000 UTC m=+12.000000001\",\n"
            "    \"Telemetry\": [\n        {\n            \"ServiceTelemetryInfo\": null\n        "
            "}\n    ]\n}");
}

// A collection whose reply is still on its way (a peer that reads slowly or
// not at all) holds only its own files: the next collection neither waits
// for it nor reports them, and a lost reply gives them back.
TEST_F(CollectionTest, UndeliveredReplyDoesNotHoldUpTheNextCollection) {
  Drop("a", R"({"UMXService":"first"})");
  auto first = std::make_unique<MethodOutcome>(Collect());
  EXPECT_THAT(Doc(*first), HasSubstr("first"));
  Drop("b", R"({"UMXService":"second"})");

  std::future<MethodOutcome> next = std::async(std::launch::async, [this] { return Collect(); });
  if (next.wait_for(10s) != std::future_status::ready) {
    first.reset();  // lets the blocked collection finish before failing
    next.wait();
    FAIL() << "the second collection waited for the first one's reply";
  }
  MethodOutcome second = next.get();
  const std::string second_doc = Doc(second);
  EXPECT_THAT(second_doc, HasSubstr("second"));
  EXPECT_THAT(second_doc, ::testing::Not(HasSubstr("first")));
  second.delivery.delivered();
  EXPECT_FALSE(Exists(Data("b")));

  // Nothing new and "a" still taken: nothing to hand out.
  MethodOutcome third = Collect();
  EXPECT_EQ(third.reply.HttpRespCode, 200);
  EXPECT_EQ(Doc(third), "");
  // The first reply is lost: "a" goes to the next collection.
  first.reset();
  EXPECT_TRUE(Exists(Data("a")));
  MethodOutcome fourth = Collect();
  EXPECT_THAT(Doc(fourth), HasSubstr("first"));
}

// A file that changes while its reply is on the way is never deleted: the
// new data survives for the next collection. A file replaced or recreated
// in the spool is a new file beside the taken one; one written through a
// descriptor opened before (the taken file itself) differs from what was
// read and goes back, under a fresh name when its own is taken again.
TEST_F(CollectionTest, NewDataDuringASlowDeliverySurvives) {
  enum class Change { kRenameOver, kDeleteAndRecreate, kAppend, kRewriteInPlace, kAppendAndNew };
  struct Case {
    const char* name;
    Change change;
    std::map<std::string, std::string> after;  // the spool once delivered
  } cases[] = {
      {"rename over", Change::kRenameOver, {{"svc.json", R"({"v":2})"}}},
      {"delete and recreate", Change::kDeleteAndRecreate, {{"svc.json", R"({"v":2})"}}},
      {"append", Change::kAppend, {{"svc.json", R"({"v":1}{"v":2})"}}},
      {"rewrite in place", Change::kRewriteInPlace, {{"svc.json", R"({"v":3})"}}},
      {"append, and a new file of the name",
       Change::kAppendAndNew,
       {{"svc.json", R"({"v":2})"}, {"svc.json.1", R"({"v":1}{"v":2})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop("svc.json", R"({"v":1})");
    // A writer that keeps the file open.
    base::UniqueFd writer(::open(Data("svc.json").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    MethodOutcome out = Collect();
    EXPECT_THAT(Doc(out), HasSubstr("\"v\": 1"));
    auto write = [&](std::string_view text) {
      ASSERT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    switch (c.change) {
      case Change::kRenameOver:
        env::WriteTestFile(t_.root + "/new.json", R"({"v":2})");
        ASSERT_EQ(::rename((t_.root + "/new.json").c_str(), Data("svc.json").c_str()), 0);
        break;
      case Change::kDeleteAndRecreate:
        ::unlink(Data("svc.json").c_str());  // not there: taken
        Drop("svc.json", R"({"v":2})");
        break;
      case Change::kAppend: write(R"({"v":2})"); break;
      case Change::kRewriteInPlace:
        ASSERT_EQ(::ftruncate(writer.get(), 0), 0);
        write(R"({"v":3})");
        break;
      case Change::kAppendAndNew:
        write(R"({"v":2})");
        Drop("svc.json", R"({"v":2})");
        break;
    }
    out.delivery.delivered();
    std::map<std::string, std::string> after;
    for (const std::string& name : Tree(t_.paths.data_dir)) {
      after[name] = env::ReadTestFile(Data(name));
    }
    EXPECT_EQ(after, c.after);
    for (const auto& [name, content] : c.after) std::filesystem::remove(Data(name));
  }
  EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data("svc.json") +
                               " changed after it was read: left for the next collection\n"));
  EXPECT_THAT(
      Log(), HasSubstr(" Telemetry file " + Data("svc.json") + " is back as " + Data("svc.json.1") +
                       ": a newer file of that name arrived meanwhile\n"));
}

// An undelivered reply puts every file back, whatever became of it; a file
// of the same name that arrived meanwhile keeps its name.
TEST_F(CollectionTest, UndeliveredReplyPutsEveryFileBack) {
  Drop("a.json", R"({"UMXService":"a"})");
  Drop("bad.json", "not json");
  MethodOutcome out = Collect();
  Drop("a.json", R"({"UMXService":"newer"})");
  out.delivery.not_delivered();
  EXPECT_EQ(Tree(t_.paths.data_dir), (std::vector<std::string>{"a.json", "a.json.1", "bad.json"}));
  EXPECT_EQ(env::ReadTestFile(Data("a.json")), R"({"UMXService":"newer"})");
  EXPECT_EQ(env::ReadTestFile(Data("a.json.1")), R"({"UMXService":"a"})");
  EXPECT_THAT(Log(), HasSubstr(" Collection not delivered: 0 files delivered, 0 rejected, 2 left "
                               "for a later collection, 0 bytes\n"));
}

// The figures of the page a fleet scrapes follow each collection's outcome.
TEST_F(CollectionTest, OutcomesAreCounted) {
  auto figure = [this](const std::string& sample) {
    metrics::Exposition page;
    t_.metrics.Write(page);
    const size_t at = page.text().find("\n" + sample + " ");
    if (at == std::string::npos) return std::string("(none)");
    const size_t from = at + sample.size() + 2;
    return page.text().substr(from, page.text().find('\n', from) - from);
  };
  Drop("a", R"({"UMXService":"a"})");
  Drop("old-bad", "not json");
  Age(Data("old-bad"), 2min);
  ClockAtRealTime();
  MethodOutcome lost = Collect();
  lost.delivery.not_delivered();
  MethodOutcome out = Collect();
  const size_t bytes = Doc(out).size();
  out.delivery.delivered();
  state_.set_server_guid("");
  Drop("b", "{}");
  Collect();
  std::filesystem::remove_all(t_.paths.data_dir);
  Collect();
  EXPECT_EQ(figure(R"(telemetry_agent_collections_total{outcome="delivered"})"), "1");
  EXPECT_EQ(figure(R"(telemetry_agent_collections_total{outcome="not_delivered"})"), "1");
  EXPECT_EQ(figure(R"(telemetry_agent_collections_total{outcome="failed"})"), "2");
  EXPECT_EQ(figure(R"(telemetry_agent_collected_files_total{outcome="delivered"})"), "1");
  EXPECT_EQ(figure(R"(telemetry_agent_collected_files_total{outcome="rejected"})"), "1");
  EXPECT_EQ(figure(R"(telemetry_agent_collected_files_total{outcome="left"})"), "3");
  EXPECT_EQ(figure("telemetry_agent_collected_bytes_total"), std::to_string(bytes));
  EXPECT_NE(figure("telemetry_agent_last_delivered_collection_timestamp_seconds"), "0");
}

// A file that fails the check while it was modified within the last minute
// may still be being written: it stays; an older one goes as before.
TEST_F(CollectionTest, RecentlyModifiedRejectedFilesStay) {
  ClockAtRealTime();
  Drop("half.json", R"({"UMXService":"be)");
  Drop("old.json", R"({"UMXService":"be)");
  Age(Data("old.json"), 2min);
  Drop("ok.json", "{}");
  MethodOutcome out = Collect();
  // Put back at once, so it is there for the next collection already.
  EXPECT_TRUE(Exists(Data("half.json")));
  out.delivery.delivered();
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"half.json"});
  EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data("half.json") +
                               " was modified within the last minute: left for a later "
                               "collection\n"));
  EXPECT_THAT(Log(), HasSubstr(" Collection delivered: 1 files delivered, 1 rejected, 1 left for "
                               "a later collection, "));
}

// A collection stops taking files at its limit and leaves the rest for the
// next one: over several collections every file goes out exactly once, and
// no document exceeds the limit. A file whose document alone would exceed
// it (or larger than the limit itself) is rejected with its size.
TEST_F(CollectionTest, LimitSplitsTheSpoolAcrossCollections) {
  constexpr size_t kLimit = 1000;
  // Few files are taken one by one as they are read; many on a thread of
  // their own, which stops at the limit and puts back what it took beyond.
  for (int files : {12, 150}) {
    for (int i = 0; i < files; ++i) {
      Drop(base::StrCat("f", i, ".json"),
           base::StrCat(R"({"UMXService":"s)", i, R"(","pad":")", std::string(60, 'x'), "\"}"));
    }
    Drop("huge.json", R"({"pad":")" + std::string(700, 'y') + "\"}");
    Drop("huger.json", std::string(2000, ' ') + "{}");
    std::map<std::string, int> seen;
    int collections = 0;
    for (; collections < 100; ++collections) {
      MethodOutcome out = Collect(CollectionLimits{kLimit});
      if (!out.document) break;
      const std::string doc = Doc(out);
      EXPECT_LE(doc.size(), kLimit);
      for (int i = 0; i < files; ++i)
        seen[base::StrCat("s", i)] += doc.find(base::StrCat("\"s", i, "\"")) != std::string::npos;
      out.delivery.delivered();
    }
    EXPECT_GE(collections, files / 4) << files;
    for (int i = 0; i < files; ++i) EXPECT_EQ(seen[base::StrCat("s", i)], 1) << files << " " << i;
    EXPECT_TRUE(Tree(t_.paths.data_dir).empty()) << files;
  }
  EXPECT_THAT(Log(), HasSubstr("Collection limit of 1000 bytes reached: "));
  EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data("huge.json") + " makes a document of "));
  EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data("huger.json") +
                               " of 2002 bytes is larger than a collection may send (1000 "
                               "bytes): rejected\n"));
}

// Files are read and checked on two threads, and the document generated on
// a thread of its own, when there is enough data; the verdicts are applied
// in file order, so the documents, the log lines and what stays in the
// spool are those of one thread, also where a limit cuts a batch of files
// short.
TEST_F(CollectionTest, HelperThreadsGiveWhatOneThreadGives) {
  auto drop_all = [&] {
    for (int i = 0; i < 150; ++i) {
      const std::string name = base::StrCat("f", 1000 + i, ".json");
      switch (i % 6) {
        case 0:
          Drop(name, base::StrCat(R"({"UMXService":"s)", i, R"(","timestamp":)", i, "}"));
          break;
        case 1:
          Drop(name, base::StrCat("{\n  \"UMXService\": \"big", i, "\",\n  \"pad\": [",
                                  std::string(40 * (i % 7), '1'), "]\n}"));
          break;
        case 2: Drop(name, R"({"UMXService":"cut)"); break;
        case 3: Drop(name, base::StrCat(R"({"timestamp":")", i, "\"}")); break;
        case 4: Drop(name, "  null  "); break;
        case 5: Drop(name, base::StrCat("[", i, "]")); break;
      }
    }
    ASSERT_EQ(::symlink("f1000.json", Data("link.json").c_str()), 0);
  };
  struct Run {
    std::vector<std::string> documents;
    std::vector<std::string> log;
  };
  auto run = [&](size_t limit, size_t helpers_from_bytes) {
    drop_all();
    const size_t logged = t_.LogMessages().size();
    Run r;
    CollectionLimits limits{limit};
    limits.parallel_check_bytes = helpers_from_bytes;
    limits.ahead_generation_bytes = helpers_from_bytes;
    for (int collections = 0; collections < 200; ++collections) {
      MethodOutcome out = Collect(limits);
      if (!out.document) break;
      r.documents.push_back(Doc(out));
      out.delivery.delivered();
    }
    const std::vector<std::string> messages = t_.LogMessages();
    r.log.assign(messages.begin() + static_cast<std::ptrdiff_t>(logged), messages.end());
    EXPECT_TRUE(Tree(t_.paths.data_dir).empty()) << limit;
    return r;
  };
  for (size_t limit : {kMaxDocumentBytes, size_t{1500}, size_t{700}}) {
    const Run one = run(limit, static_cast<size_t>(-1));
    const Run two = run(limit, 0);
    EXPECT_GE(one.documents.size(), limit == kMaxDocumentBytes ? 1u : 3u) << limit;
    EXPECT_EQ(one.documents, two.documents) << limit;
    EXPECT_EQ(one.log, two.log) << limit;
    // Only the file at which a limit stops a collection is counted as left
    // for later, not those behind it that were never reached.
    size_t summaries = 0;
    for (const std::string& line : two.log) {
      if (line.find("Collection delivered: ") != 0) continue;
      ++summaries;
      EXPECT_TRUE(line.find(" 0 left for") != std::string::npos ||
                  line.find(" 1 left for") != std::string::npos)
          << line;
    }
    EXPECT_EQ(summaries, two.documents.size()) << limit;
  }
}

// The shipped bound: a file just over kMaxDocumentBytes (sparse, so it
// costs no disk) is rejected by its size alone, without a byte read or
// room made for it, and deleted with the delivered ones.
TEST_F(CollectionTest, TheShippedBoundRejectsAFileOverItUnread) {
  Drop("small.json", R"({"UMXService":"small"})");
  Drop("huge.json", "");
  ASSERT_EQ(::truncate(Data("huge.json").c_str(), (off_t{1} << 30) + 1), 0);
  t_.env.ResetFileOps();
  MethodOutcome out = Collect();
  EXPECT_EQ(t_.env.file_ops(env::FileOp::kReadUpTo), 1u) << "only small.json is read";
  EXPECT_THAT(Doc(out), HasSubstr("\"small\""));
  EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data("huge.json") +
                               " of 1073741825 bytes is larger than a collection may send "
                               "(1073741824 bytes): rejected\n"));
  out.delivery.delivered();
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
}

// A collection that lists files and then takes none of them (another
// collection took them first, or they cannot be moved) answers as for an
// empty spool and leaves no staging folder behind.
TEST_F(CollectionTest, ACollectionThatTookNothingLeavesNoFolder) {
  Drop("a.json", "{}");
  for (int error : {ENOENT, EIO}) {
    SCOPED_TRACE(error);
    t_.env.SetFault({env::FileOp::kRenameAt, 1, error, false});
    MethodOutcome out = Collect();
    EXPECT_TRUE(t_.env.fault_hit());
    EXPECT_TRUE(out.call_error.ok());
    EXPECT_EQ(out.reply.HttpRespCode, 200);
    EXPECT_FALSE(out.document);
    EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"a.json"});
  }
  EXPECT_THAT(Log(), HasSubstr(" Error while taking the json file : " + Data("a.json") +
                               ", err: rename " + Data("a.json") + ": input/output error\n"));
}

// The staging folder must be the agent's: anything else there (not a
// folder, or a folder others can write to) stops the collection with the
// internal-error reply, and every file stays where it is.
TEST_F(CollectionTest, StagingThatIsNotTheAgentsStopsTheCollection) {
  const std::string staging = t_.paths.data_dir + kStagingDirName;
  for (bool as_file : {true, false}) {
    SCOPED_TRACE(as_file ? "a file" : "a folder writable by all");
    std::filesystem::remove_all(staging);
    if (as_file) {
      env::WriteTestFile(staging, "x");
    } else {
      ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
    }
    Drop("a.json", "{}");
    MethodOutcome out = Collect();
    EXPECT_EQ(out.reply.HttpErrorCode, ErrInternalError);
    EXPECT_EQ(out.reply.HttpRespCode, 500);
    EXPECT_FALSE(out.document);
    EXPECT_TRUE(Exists(Data("a.json")));
  }
  EXPECT_THAT(Log(), HasSubstr(" Error while staging the telemetry files, err: "));
}

// Files left in staging by a collection that was cut off (the agent killed
// between taking and delivering) go back at start-up; a name taken since by
// a newer file makes the returning one take a fresh name.
TEST_F(CollectionTest, StartUpPutsBackWhatAnInterruptedCollectionTook) {
  const std::string staging = t_.paths.data_dir + kStagingDirName;
  env::WriteTestFile(staging + "/3/a.json", "{\"v\":\"a\"}");
  env::WriteTestFile(staging + "/3/b.json", "{\"v\":\"old b\"}");
  env::WriteTestFile(staging + "/9/c.json", "{\"v\":\"c\"}");
  Drop("b.json", "{\"v\":\"new b\"}");
  RecoverStagedFiles(t_.ctx);
  EXPECT_EQ(Tree(t_.paths.data_dir),
            (std::vector<std::string>{"a.json", "b.json", "b.json.1", "c.json"}));
  EXPECT_EQ(env::ReadTestFile(Data("b.json")), "{\"v\":\"new b\"}");
  EXPECT_EQ(env::ReadTestFile(Data("b.json.1")), "{\"v\":\"old b\"}");
  EXPECT_THAT(Log(), HasSubstr(" Put back 3 telemetry files of an interrupted collection into " +
                               t_.paths.data_dir + "\n"));
  RecoverStagedFiles(t_.ctx);  // nothing to do
  EXPECT_EQ(Tree(t_.paths.data_dir).size(), 4u);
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
