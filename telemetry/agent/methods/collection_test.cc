#include "telemetry/agent/methods/collection.h"
#include "telemetry/agent/methods/drain_for_test.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <random>
#include <span>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/str_util.h"
#include "platform/env/test_env.h"
#include "platform/json/json.h"
#include "telemetry/agent/methods/staging.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using telemetry::testing::Tree;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// The name the agent's staging once had inside the data directory.
constexpr char kOldStagingName[] = ".agent-staging";

// The document a collection hands back: streamed, whole in the reply, or
// (none) empty.
// Whether the outcome carries a document (streamed, or whole in the reply).
bool HasDocument(const MethodOutcome& out) {
  return out.document != nullptr || !out.reply.JsonBytes.empty();
}

std::string Doc(MethodOutcome& out) {
  if (!out.document) return out.reply.JsonBytes;
  const size_t size = out.document->size();
  std::string doc = Drain(*out.document);
  EXPECT_EQ(doc.size(), size) << "the announced length";
  out.document.reset();
  return doc;
}

// Sets a file's modification time to `age` before now.
void Age(const std::string& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A user other than the one the tests run as.
constexpr uid_t kOtherUser = 65534;

// The test seam with the real clock and real sleeps, where what matters is how the
// clock and the file system's stamps move together (a collection reads a
// file only once its stamps would show a later write).
class RealClockEnv : public env::TestEnv {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::system_clock::time_point FileClockNow() override {
    return env::RealEnv().FileClockNow();
  }
  void SleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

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
  std::string Staging() { return t_.paths.staging_dir; }
  void Drop(const std::string& name, std::string_view content) {
    env::WriteTestFile(Data(name), content);
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string Log() { return t_.LogText(); }
  size_t Count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  // Collections by the agent's collector, with `limits` from now on.
  void UseLimits(const CollectionLimits& limits) {
    collector_ = std::make_unique<Collector>(t_.ctx, limits);
  }
  MethodOutcome Collect() { return collector_->Collect(state_); }
  // Collections, each delivered, until one brings no document; their
  // documents.
  std::vector<std::string> CollectAll(int at_most = 100) {
    std::vector<std::string> documents;
    for (int i = 0; i < at_most; ++i) {
      MethodOutcome out = Collect();
      std::string doc = Doc(out);
      if (doc.empty()) break;
      documents.push_back(std::move(doc));
      out.delivery.delivered();
    }
    return documents;
  }
  // The fake clock at the real time, for the rule on recently modified
  // files (the file system stamps files with the real one): a moment after
  // the files being written now, as a collection that comes later sees
  // them (their stamps settled).
  void ClockAtRealTime() { t_.env.SetNow(std::chrono::system_clock::now() + 2s); }

  telemetry::testing::TestContext t_;
  AgentState state_;
  std::unique_ptr<Collector> collector_ = std::make_unique<Collector>(t_.ctx);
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
  // Until the reply is delivered the file waits in the collection's folder
  // of the agent's staging, beside the data directory, which is the agent's
  // alone (0700).
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  const std::vector<std::string> staged = Tree(Staging());
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[1], staged[0] + "/svc.json");
  struct stat st;
  ASSERT_EQ(::stat(Staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(out.delivery.delivered);
  out.delivery.delivered();
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  EXPECT_TRUE(Tree(Staging()).empty());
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
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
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

// Only regular files are data: a link (never followed), a FIFO, a socket and
// a device node are not opened, not read, and not left as unreadable data;
// each is rejected and its entry removed once the reply is delivered, so the
// next collection finds nothing.
TEST_F(CollectionTest, OnlyRegularFilesAreDataOthersAreRejectedUnopened) {
  const std::string target = t_.root + "/outside.json";
  env::WriteTestFile(target, R"({"UMXService":"secret"})");
  ASSERT_EQ(::symlink(target.c_str(), Data("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Data("fifo").c_str(), 0644), 0);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Data("socket");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A device node needs the right to make one (root): /dev/null's numbers.
  const bool device = ::mknod(Data("device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  t_.env.ResetFileOps();
  MethodOutcome out = Collect();  // must not block on the FIFO
  EXPECT_EQ(t_.env.file_ops(env::FileOp::kReadUpTo), 0u);
  EXPECT_THAT(Doc(out), ::testing::EndsWith("\"Telemetry\": null\n}"));
  out.delivery.delivered();
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  EXPECT_EQ(env::ReadTestFile(target), R"({"UMXService":"secret"})");
  EXPECT_THAT(Log(), HasSubstr("Collection delivered: 0 files delivered, " +
                               std::to_string(device ? 4 : 3) + " rejected, 0 left"));
  EXPECT_THAT(Log(), HasSubstr("file : " + Data("socket") +
                               " is not json or format is not as per telemetry, err : open " +
                               Data("socket") + ": not a regular file\n"));
  MethodOutcome next = Collect();
  EXPECT_EQ(Doc(next), "");
  EXPECT_EQ(next.reply.HttpRespCode, 200);
  EXPECT_THAT(t_.LogMessages().back(), "No telemetry file available");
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
// read and goes back, under a fresh name when its own is taken again; so
// does one rewritten with the same size whose modification time the writer
// put back (its change time still moves). With the real clock: the
// collection reads only once the stamps would show such a write.
TEST_F(CollectionTest, NewDataDuringASlowDeliverySurvives) {
  RealClockEnv env;
  telemetry::Context ctx = t_.ctx;
  ctx.env = &env;
  Collector collector(ctx);
  enum class Change {
    kRenameOver,
    kDeleteAndRecreate,
    kAppend,
    kRewriteInPlace,
    kRewriteTimesPutBack,
    kAppendAndNew
  };
  struct Case {
    const char* name;
    Change change;
    std::map<std::string, std::string> after;  // the spool once delivered
  } cases[] = {
      {"rename over", Change::kRenameOver, {{"svc.json", R"({"v":2})"}}},
      {"delete and recreate", Change::kDeleteAndRecreate, {{"svc.json", R"({"v":2})"}}},
      {"append", Change::kAppend, {{"svc.json", R"({"v":1}{"v":2})"}}},
      {"rewrite in place", Change::kRewriteInPlace, {{"svc.json", R"({"v":3})"}}},
      {"rewrite in place, modification time put back",
       Change::kRewriteTimesPutBack,
       {{"svc.json", R"({"v":4})"}}},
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
    MethodOutcome out = collector.Collect(state_);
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
      case Change::kRewriteTimesPutBack: {
        struct stat before;
        ASSERT_EQ(::fstat(writer.get(), &before), 0);
        ASSERT_EQ(::ftruncate(writer.get(), 0), 0);
        write(R"({"v":4})");
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(writer.get(), times), 0);
        break;
      }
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

// A file changed so recently that the file system's clock has not gone
// past its change time (a same-size write now would not move its stamps)
// is read only once it has: the collection waits, once for the batch, as
// long as that takes. One a writer changes meanwhile is left for the next
// collection, which delivers it. Staged (the take's rename moved the
// change time) and in place alike. The seam's clock stands still unless a
// sleep moves it on.
TEST_F(CollectionTest, AFileChangedJustNowIsReadOnceItsStampsSettle) {
  for (bool staging : {true, false}) {
    SCOPED_TRACE(staging ? "staging" : "in place");
    std::filesystem::remove_all(Staging());
    if (!staging) {
      ASSERT_EQ(::mkdir(Staging().c_str(), 0755), 0);  // not the agent's: in place
    }
    t_.env.SetNow(std::chrono::system_clock::now());
    Drop("quiet.json", R"({"UMXService":"quiet"})");
    Drop("busy.json", R"({"UMXService":"busy"})");
    base::UniqueFd busy(::open(Data("busy.json").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(busy.valid());
    const size_t sleeps = t_.env.sleeps().size();
    bool written = false;
    t_.env.OnSleep([&](std::chrono::nanoseconds d) {
      t_.env.SetNow(t_.env.Now() + d);
      if (!written) written = ::write(busy.get(), "  ", 2) == 2;
    });
    MethodOutcome out = Collect();
    const std::string doc = Doc(out);
    EXPECT_THAT(doc, HasSubstr("\"quiet\""));
    EXPECT_THAT(doc, ::testing::Not(HasSubstr("\"busy\"")));
    ASSERT_GT(t_.env.sleeps().size(), sleeps);
    EXPECT_LE(t_.env.sleeps().back(), 3s);
    EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data("busy.json") +
                                 " changed while it was being collected: left for the next "
                                 "collection\n"));
    out.delivery.delivered();
    EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"busy.json"});
    MethodOutcome next = Collect();
    EXPECT_THAT(Doc(next), HasSubstr("\"busy\""));
    next.delivery.delivered();
    EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
    t_.env.OnSleep(nullptr);
  }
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
    UseLimits(CollectionLimits{kLimit});
    const std::vector<std::string> documents = CollectAll();
    for (const std::string& doc : documents) {
      EXPECT_LE(doc.size(), kLimit);
      for (int i = 0; i < files; ++i)
        seen[base::StrCat("s", i)] += doc.find(base::StrCat("\"s", i, "\"")) != std::string::npos;
    }
    EXPECT_GE(documents.size(), static_cast<size_t>(files / 4)) << files;
    for (int i = 0; i < files; ++i) EXPECT_EQ(seen[base::StrCat("s", i)], 1) << files << " " << i;
    // The files too large for any collection stay, logged once each.
    EXPECT_EQ(Tree(t_.paths.data_dir), (std::vector<std::string>{"huge.json", "huger.json"}))
        << files;
    std::filesystem::remove(Data("huge.json"));
    std::filesystem::remove(Data("huger.json"));
  }
  EXPECT_THAT(Log(), HasSubstr("Collection limit of 1000 bytes reached: "));
  EXPECT_EQ(Count(Log(), " Telemetry file " + Data("huge.json") + " makes a document of "), 2u);
  EXPECT_EQ(Count(Log(), " Telemetry file " + Data("huger.json") +
                             " of 2002 bytes is larger than a collection may send (1000 "
                             "bytes): it stays where it is, not read again while unchanged\n"),
            2u);
}

// One collection takes at most a bounded number of files (delivered or
// rejected), exactly that many; files it leaves for later (here: modified
// within the last minute and not valid yet) do not count, and it goes on
// past them. It also looks at a bounded number of entries. The rest wait
// for the next collection, so memory follows the data, not the entries.
TEST_F(CollectionTest, TheBoundsOnFilesAndEntriesSplitTheSpoolAcrossCollections) {
  struct Case {
    const char* name;
    size_t max_files;
    size_t max_entries;
    int junk;                     // fresh files that fail the check: left, again and again
    std::vector<size_t> entries;  // of each document
    const char* limit_line;
  } cases[] = {
      {"files", 10, 1000, 0, {10, 10, 5}, "Collection limit of 10 files reached: "},
      {"files, past fresh junk",
       10,
       1000,
       30,
       {10, 10, 5},
       "Collection limit of 10 files reached: "},
      {"entries", 10, 7, 0, {7, 7, 7, 4}, "Collection limit of 7 directory entries looked at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockAtRealTime();
    for (int i = 0; i < 25; ++i) {
      Drop(base::StrCat("f", i), base::StrCat(R"({"UMXService":"s)", i, R"("})"));
    }
    for (int i = 0; i < c.junk; ++i) Drop(base::StrCat("junk", i), R"({"UMXService":)");
    CollectionLimits limits;
    limits.max_files = c.max_files;
    limits.max_entries = c.max_entries;
    UseLimits(limits);
    const size_t logged = Count(Log(), c.limit_line);
    std::vector<size_t> entries;
    for (size_t n = 1; n > 0 && entries.size() < 10;) {
      MethodOutcome out = Collect();
      n = Count(Doc(out), "UMXService");
      if (n > 0) entries.push_back(n);
      if (out.delivery.delivered) out.delivery.delivered();
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(Count(Log(), c.limit_line) - logged, c.entries.size() - 1);
    EXPECT_EQ(Tree(t_.paths.data_dir).size(), static_cast<size_t>(c.junk));
    for (const std::string& name : Tree(t_.paths.data_dir)) std::filesystem::remove(Data(name));
  }
}

// With the shipped bounds (65,536 files taken): ten valid files among
// 100,000 junk files being written (modified within the last minute) all go
// with the next collection, though the junk fills more entries than one
// collection takes files. The next collections pass over the junk they
// remember (the first 65,536) without taking, reading or logging it, while
// it stays as it is; one that changes is looked at again.
TEST_F(CollectionTest, TheShippedBoundsLetValidFilesPastFreshJunk) {
  ClockAtRealTime();
  for (int i = 0; i < 100000; ++i) {  // empty files, just made
    ASSERT_TRUE(base::UniqueFd(::open(Data(base::StrCat("junk", i)).c_str(),
                                      O_WRONLY | O_CREAT | O_CLOEXEC, 0644))
                    .valid());
  }
  for (int i = 0; i < 10; ++i) {
    Drop(base::StrCat("valid", i), base::StrCat(R"({"UMXService":"v)", i, R"("})"));
  }
  MethodOutcome out = Collect();
  EXPECT_EQ(Count(Doc(out), "UMXService"), 10u);
  out.delivery.delivered();
  EXPECT_THAT(t_.LogMessages().back(),
              ::testing::StartsWith("Collection delivered: 10 files delivered, 0 rejected, 100000 "
                                    "left for a later collection, "));
  EXPECT_EQ(CollectionLimits().max_files, 65536u);

  // The first junk file looked at (so remembered) is now valid.
  std::string remembered;
  for (const std::string& m : t_.LogMessages()) {
    if (m.starts_with("Json file " + Data("junk"))) {
      remembered = m.substr(std::string("Json file ").size());
      break;
    }
  }
  ASSERT_FALSE(remembered.empty());
  env::WriteTestFile(remembered, R"({"UMXService":"now"})");
  const size_t lines = t_.LogMessages().size();
  out = Collect();
  EXPECT_EQ(Count(Doc(out), "UMXService"), 1u);
  out.delivery.delivered();
  const std::vector<std::string> messages = t_.LogMessages();
  size_t looked_at = 0;
  for (size_t i = lines; i < messages.size(); ++i) {
    looked_at += messages[i].starts_with("Json file ");
  }
  EXPECT_EQ(looked_at, 100000u - PassedOver::kMaxBeingWritten + 1);
  EXPECT_THAT(messages.back(), ::testing::StartsWith(base::StrCat(
                                   "Collection delivered: 1 files delivered, 0 rejected, ",
                                   100000u - PassedOver::kMaxBeingWritten, " left ")));
  EXPECT_EQ(PassedOver::kMaxBeingWritten, 65536u);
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
    UseLimits(limits);
    r.documents = CollectAll(200);
    const std::vector<std::string> messages = t_.LogMessages();
    r.log.assign(messages.begin() + static_cast<std::ptrdiff_t>(logged), messages.end());
    // What no collection may send stays; the next run writes it anew.
    for (const std::string& name : Tree(t_.paths.data_dir)) std::filesystem::remove(Data(name));
    return r;
  };
  for (size_t limit : {kMaxDocumentBytes, size_t{1500}, size_t{700}}) {
    const Run one = run(limit, static_cast<size_t>(-1));
    const Run two = run(limit, 0);
    EXPECT_GE(one.documents.size(), limit == kMaxDocumentBytes ? 1u : 3u) << limit;
    EXPECT_EQ(one.documents, two.documents) << limit;
    EXPECT_EQ(one.log, two.log) << limit;
    // Only the file at which a limit stops a collection is counted as left
    // for later (with those too large for any), not those behind it that
    // were never reached.
    size_t summaries = 0;
    size_t left = 0;
    for (const std::string& line : two.log) {
      if (line.starts_with("Collection limit of") ||
          line.find(": it stays where it is") != std::string::npos) {
        ++left;
      }
      if (line.find("Collection delivered: ") != 0) continue;
      ++summaries;
      EXPECT_THAT(line, HasSubstr(base::StrCat(" ", left, " left for"))) << limit;
      left = 0;
    }
    EXPECT_EQ(summaries, two.documents.size()) << limit;
  }
}

// The shipped bound: a file just over kMaxDocumentBytes (sparse, so it
// costs no disk) is not read, nor given room, nor deleted: it stays where
// it is, logged once with its size, and later collections pass it over
// while it is unchanged. Changed, it is looked at again.
TEST_F(CollectionTest, TheShippedBoundKeepsAFileOverItUnreadAndLogsItOnce) {
  Drop("small.json", R"({"UMXService":"small"})");
  Drop("huge.json", "");
  ASSERT_EQ(::truncate(Data("huge.json").c_str(), (off_t{1} << 30) + 1), 0);
  t_.env.ResetFileOps();
  MethodOutcome out = Collect();
  EXPECT_EQ(t_.env.file_ops(env::FileOp::kReadUpTo), 1u) << "only small.json is read";
  EXPECT_THAT(Doc(out), HasSubstr("\"small\""));
  const std::string line = " Telemetry file " + Data("huge.json") +
                           " of 1073741825 bytes is larger than a collection may send "
                           "(1073741824 bytes): it stays where it is, not read again while "
                           "unchanged\n";
  EXPECT_THAT(Log(), HasSubstr(line));
  out.delivery.delivered();
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"huge.json"});
  EXPECT_THAT(Log(), HasSubstr("Collection delivered: 1 files delivered, 0 rejected, 1 left"));

  t_.env.ResetFileOps();
  MethodOutcome again = Collect();
  EXPECT_EQ(Doc(again), "");
  EXPECT_EQ(t_.env.file_ops(env::FileOp::kRenameAt), 0u) << "not taken again";
  EXPECT_EQ(t_.env.file_ops(env::FileOp::kOpenRegularFileAt), 0u) << "not opened again";
  EXPECT_EQ(t_.LogMessages().back(), "No telemetry file available");
  EXPECT_EQ(Count(Log(), line), 1u);

  ASSERT_EQ(::truncate(Data("huge.json").c_str(), (off_t{1} << 30) + 2), 0);
  MethodOutcome changed = Collect();
  EXPECT_THAT(Doc(changed), ::testing::EndsWith("\"Telemetry\": null\n}"));
  EXPECT_THAT(Log(), HasSubstr(" of 1073741826 bytes is larger than a collection may send"));
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"huge.json"});
}

// A collection that lists files and then takes none of them (another
// collection took them first) answers as for an empty spool and leaves no
// folder behind.
TEST_F(CollectionTest, ACollectionThatTookNothingLeavesNoFolder) {
  Drop("a.json", "{}");
  t_.env.SetFault({env::FileOp::kRenameAt, 1, ENOENT, false});
  MethodOutcome out = Collect();
  EXPECT_TRUE(t_.env.fault_hit());
  EXPECT_TRUE(out.call_error.ok());
  EXPECT_EQ(out.reply.HttpRespCode, 200);
  EXPECT_EQ(Doc(out), "");
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"a.json"});
  EXPECT_TRUE(Tree(Staging()).empty());
  EXPECT_EQ(t_.LogMessages().back(), "No telemetry file available");
}

// The seam with a hook at each rename: `into_spool` says whether it moves
// an entry into the data directory (a put-back) rather than out of it.
class RenameHookEnv : public env::TestEnv {
 public:
  explicit RenameHookEnv(const std::string& data_dir) {
    struct stat st;
    if (::stat(data_dir.c_str(), &st) == 0) spool_ = st.st_ino;
  }
  std::function<void(bool into_spool)> on_rename;

  base::Status RenameAt(int from_dirfd, const std::string& from, int to_dirfd,
                        const std::string& to, bool replace, const std::string& shown) override {
    struct stat st;
    if (on_rename) on_rename(::fstat(to_dirfd, &st) == 0 && st.st_ino == spool_);
    return TestEnv::RenameAt(from_dirfd, from, to_dirfd, to, replace, shown);
  }

 private:
  ino_t spool_ = 0;
};

// A collection cut short by an exception (no memory to put a file back,
// twice) has ended the work it posted before it fails: nothing of it runs
// afterwards, and every file it took comes back.
TEST_F(CollectionTest, ACollectionCutShortEndsItsWorkBeforeItFails) {
  RenameHookEnv env(t_.paths.data_dir);
  telemetry::Context ctx = t_.ctx;
  ctx.env = &env;
  const std::thread::id call = std::this_thread::get_id();
  std::atomic<int> throws{2};
  std::atomic<bool> failed{false};
  std::atomic<int> renames_after{0};
  env.on_rename = [&](bool into_spool) {
    if (failed) ++renames_after;
    if (into_spool && throws.fetch_sub(1) > 0) throw std::bad_alloc();
    // Once the first put-back has failed, the files taken ahead on the
    // pool's threads come slowly.
    if (!into_spool && throws < 2 && std::this_thread::get_id() != call) {
      std::this_thread::sleep_for(500us);
    }
  };
  constexpr int kFiles = 800;
  for (int i = 0; i < kFiles; ++i) Drop(base::StrCat("f", i, ".json"), R"({"UMXService":"s"})");
  CollectionLimits limits;
  limits.max_document_bytes = 2048;  // stops after a few files
  {
    Collector collector(ctx, limits);
    EXPECT_THROW(collector.Collect(state_), std::bad_alloc);
    failed = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(renames_after, 0);
  }
  EXPECT_TRUE(Tree(Staging()).empty());
  EXPECT_EQ(Tree(t_.paths.data_dir).size(), static_cast<size_t>(kFiles));
}

// Whatever a writer puts in the data directory under the name the agent's
// staging once had is a writer's entry like any other: a regular file is
// collected, a link is rejected without being followed, a folder is neither
// read nor removed, whoever owns it and whatever its mode, also when it is
// made writable by others during a collection. Collections go on
// delivering.
TEST_F(CollectionTest, AnyEntryUnderTheOldStagingNameIsAWritersEntry) {
  enum class Entry { kJsonFile, kLinkToAFolder, kFolderOfAnotherOwner, kFolderOpenedMidway };
  const std::string outside = t_.root + "/outside";
  env::WriteTestFile(outside + "/secret.json", R"({"UMXService":"secret"})");
  const std::string name = kOldStagingName;
  for (Entry entry : {Entry::kJsonFile, Entry::kLinkToAFolder, Entry::kFolderOfAnotherOwner,
                      Entry::kFolderOpenedMidway}) {
    SCOPED_TRACE(static_cast<int>(entry));
    std::filesystem::remove_all(Data(name));
    switch (entry) {
      case Entry::kJsonFile: Drop(name, R"({"UMXService":"named like staging"})"); break;
      case Entry::kLinkToAFolder:
        ASSERT_EQ(::symlink(outside.c_str(), Data(name).c_str()), 0);
        break;
      case Entry::kFolderOfAnotherOwner:
      case Entry::kFolderOpenedMidway:
        env::WriteTestFile(Data(name + "/7/inside.json"), R"({"UMXService":"inside"})");
        ASSERT_EQ(::chown(Data(name).c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod(Data(name).c_str(), entry == Entry::kFolderOpenedMidway ? 0700 : 0755),
                  0);
        break;
    }
    for (int round = 0; round < 2; ++round) {
      Drop("a.json", base::StrCat(R"({"UMXService":"a)", round, R"("})"));
      MethodOutcome out = Collect();
      const std::string doc = Doc(out);
      ASSERT_FALSE(doc.empty()) << t_.LogText();
      EXPECT_THAT(doc, HasSubstr(base::StrCat("\"a", round, "\"")));
      EXPECT_EQ(doc.find("secret"), std::string::npos);
      EXPECT_EQ(doc.find("inside"), std::string::npos);
      EXPECT_EQ(doc.find("named like staging") != std::string::npos,
                entry == Entry::kJsonFile && round == 0);
      if (entry == Entry::kFolderOpenedMidway) {
        ASSERT_EQ(::chmod(Data(name).c_str(), 0777), 0);
      }
      out.delivery.delivered();
      EXPECT_FALSE(Exists(Data("a.json")));
    }
    EXPECT_EQ(env::ReadTestFile(outside + "/secret.json"), R"({"UMXService":"secret"})");
    switch (entry) {
      case Entry::kJsonFile:
      case Entry::kLinkToAFolder: EXPECT_FALSE(Exists(Data(name))); break;
      case Entry::kFolderOfAnotherOwner:
      case Entry::kFolderOpenedMidway:
        EXPECT_EQ(env::ReadTestFile(Data(name + "/7/inside.json")), R"({"UMXService":"inside"})");
        break;
    }
  }
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Error in processing json")));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("in place")));
}

// A staging folder that is not the agent's alone (another owner, open to
// others, a link, a parent others may write to) is never used: the
// collection works in place, says why in one line, and delivers; the files
// go once delivered, and nothing of the staging folder is touched.
TEST_F(CollectionTest, StagingThatIsNotTheAgentsMakesTheCollectionWorkInPlace) {
  const std::string staging = Staging().substr(0, Staging().size() - 1);
  const std::string parent = std::filesystem::path(staging).parent_path().string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"another owner",
       [&] {
         ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
         ASSERT_EQ(::chown(staging.c_str(), kOtherUser, kOtherUser), 0);
       },
       staging + " is not the agent's own folder (owner 65534, mode 0700)"},
      {"open to others", [&] { ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0); },
       staging + " is not the agent's own folder (owner " + std::to_string(::geteuid()) +
           ", mode 0755)"},
      {"open to its group", [&] { ASSERT_EQ(::mkdir(staging.c_str(), 0750), 0); },
       staging + " is not the agent's own folder (owner " + std::to_string(::geteuid()) +
           ", mode 0750)"},
      {"a link",
       [&] {
         ASSERT_EQ(::mkdir((t_.root + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((t_.root + "/elsewhere").c_str(), staging.c_str()), 0);
       },
       "open " + staging + ": not a directory"},
      {"a parent others may write to", [&] { ASSERT_EQ(::chmod(parent.c_str(), 0777), 0); },
       parent + " may be changed by others than root (owner " + std::to_string(::geteuid()) +
           ", mode 0777)"},
      {"a parent its group may write to", [&] { ASSERT_EQ(::chmod(parent.c_str(), 0775), 0); },
       parent + " may be changed by others than root (owner " + std::to_string(::geteuid()) +
           ", mode 0775)"},
      {"a parent of another owner",
       [&] { ASSERT_EQ(::chown(parent.c_str(), kOtherUser, kOtherUser), 0); },
       parent + " may be changed by others than root (owner 65534, mode 0755)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(staging);
    ASSERT_EQ(::chown(parent.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    c.make();
    Drop("a.json", R"({"UMXService":"a"})");
    Drop("bad.json", "not json");
    Age(Data("bad.json"), 2min);
    ClockAtRealTime();
    MethodOutcome out = Collect();
    EXPECT_THAT(Doc(out), HasSubstr("\"a\""));
    // Read where they are: still there until the reply is delivered.
    EXPECT_TRUE(Exists(Data("a.json")));
    out.delivery.delivered();
    EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
    EXPECT_THAT(t_.LogMessages().back(),
                ::testing::StartsWith("Collection delivered: 1 files delivered, 1 rejected, 0 "
                                      "left for a later collection, "));
    EXPECT_THAT(Log(), HasSubstr(" Collecting in place (files read, and deleted once delivered, "
                                 "where they are): " +
                                 c.reason + "\n"));
    EXPECT_TRUE(!Exists(t_.root + "/elsewhere") ||
                std::filesystem::is_empty(t_.root + "/elsewhere"));
  }
  ASSERT_EQ(::chown(parent.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
}

// Runs `body` in a child process, with a mount namespace of its own (so that
// it may mount there) and returns what it reported: "" when all went well.
std::string InChildProcess(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(report[0]);
    std::string problems;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problems = base::StrCat("no mount namespace: ", base::ErrnoText(errno));
    } else {
      problems = body();
    }
    for (std::string_view rest = problems; !rest.empty();) {
      const ssize_t n = ::write(report[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string problems;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) problems.append(buf, n);
  ::close(report[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) problems += " (the child died)";
  return problems;
}

// Where the spool cannot be changed at all (a read-only mount), the
// collection still delivers, in place: each file it cannot delete is logged
// with the removal message and reported again by the next collection.
// Needs root, for a mount namespace of its own (in a child process).
TEST_F(CollectionTest, AReadOnlySpoolDeliversInPlaceAndReportsAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
  Drop("a.json", R"({"UMXService":"a"})");
  const std::string spool_parent =
      std::filesystem::path(t_.paths.data_dir).parent_path().parent_path().string();
  const std::string problems = InChildProcess([&]() -> std::string {
    // The data directory and the agent's staging beside it: read-only.
    if (::mount(spool_parent.c_str(), spool_parent.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, spool_parent.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                nullptr) != 0) {
      return base::StrCat("no read-only mount: ", base::ErrnoText(errno));
    }
    std::string problems;
    Collector collector(t_.ctx);
    for (int round = 0; round < 2; ++round) {
      MethodOutcome out = collector.Collect(state_);
      const std::string doc = Doc(out);
      if (doc.find("\"a\"") == std::string::npos) {
        problems += base::StrCat("round ", round, ": no document; ");
      }
      if (out.delivery.delivered) out.delivery.delivered();
    }
    return problems;
  });
  EXPECT_EQ(problems, "");
  EXPECT_TRUE(Exists(Data("a.json")));
  const std::string removal = " Error while removing the json file : " + Data("a.json") +
                              ", err: remove " + Data("a.json") + ": read-only file system\n";
  EXPECT_EQ(Count(Log(), removal), 2u) << Log();
  EXPECT_EQ(Count(Log(), "Collecting in place"), 2u);
  EXPECT_EQ(Count(Log(), "Collection delivered: 0 files delivered, 0 rejected, 1 left"), 2u);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Error in processing json")));
}

// Once the process has begun to end (StopSettlingForExit), a collection
// delivered after that settles nothing: its files stay in staging, where
// the next start finds them and puts them back. In a child process: the
// stop is for good.
TEST_F(CollectionTest, NoSettlingBeginsOnceTheProcessEnds) {
  Drop("a.json", R"({"UMXService":"a"})");
  const std::string problems = InChildProcess([&]() -> std::string {
    MethodOutcome out = Collect();
    if (!HasDocument(out)) return "no document";
    Doc(out);
    if (!StopSettlingForExit(1s)) return "settling said to be under way";
    out.delivery.delivered();
    return "";
  });
  EXPECT_EQ(problems, "");
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  const std::vector<std::string> staged = Tree(Staging());
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_THAT(staged[1], ::testing::EndsWith("/a.json"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Collection delivered")));
  RecoverStagedFiles(t_.ctx);
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"a.json"});
}

// A writer that keeps its file open and rewrites it with the same size soon
// after it was created, while collections run back to back, on a file
// system whose stamps move only once a clock tick (ramfs): a rewrite within
// the tick of the file's last change leaves every stamp as it was, so a
// collection must not read such a file before the tick is over. No rewrite
// that went into a file still in the spool is lost, and no content is
// delivered twice; with the staging folder and in place. Each delivery
// comes 15 ms after its collection, when the writer has done with the
// files read: a write between a file's last check and its unlink (two
// system calls) is lost, which no stamp can help. Needs root, for a mount
// namespace of its own (in a child process).
TEST_F(CollectionTest, SameSizeRewritesWithinAClockTickAreNotLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a ramfs mount";
  constexpr int kRewrites = 300;
  const std::string top =
      std::filesystem::path(t_.paths.data_dir).parent_path().parent_path().string();
  for (bool staging : {true, false}) {
    SCOPED_TRACE(staging ? "staging" : "in place");
    const std::string problems = InChildProcess([&]() -> std::string {
      if (::mount("ramfs", top.c_str(), "ramfs", 0, "mode=0755") != 0) {
        return base::StrCat("no ramfs: ", base::ErrnoText(errno));
      }
      std::filesystem::create_directories(t_.paths.data_dir);
      // A staging folder open to others is never used: in place.
      if (!staging && ::mkdir(Staging().c_str(), 0755) != 0) return "no staging folder";
      RealClockEnv env;
      telemetry::Context ctx = t_.ctx;
      ctx.env = &env;
      Collector collector(ctx);
      std::atomic<bool> done{false};
      std::vector<std::string> documents;
      std::thread collections([&] {
        while (!done) {
          MethodOutcome out = collector.Collect(state_);
          if (!HasDocument(out)) continue;
          documents.push_back(Doc(out));
          std::this_thread::sleep_for(15ms);
          out.delivery.delivered();
        }
      });
      // Each file: written, then rewritten through the same
      // descriptor 0 to 10 ms later with the same size. A rewrite
      // the file still had its name after went into a file of the
      // spool: its content must arrive, or stay.
      std::vector<std::string> live;  // rewrites into a file still there
      std::mt19937 random(7);
      for (int i = 0; i < kRewrites; ++i) {
        const std::string name = base::StrCat("w", i, ".json");
        const std::string first = base::StrCat(R"({"UMXService":"w)", i, R"(-1"})");
        const std::string second = base::StrCat(R"({"UMXService":"w)", i, R"(-2"})");
        base::UniqueFd fd(::open(Data(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!fd.valid() || ::pwrite(fd.get(), first.data(), first.size(), 0) !=
                               static_cast<ssize_t>(first.size())) {
          return "a write failed";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
        if (::pwrite(fd.get(), second.data(), second.size(), 0) !=
            static_cast<ssize_t>(second.size())) {
          return "a rewrite failed";
        }
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
          live.push_back(base::StrCat("w", i, "-2"));
        }
      }
      // The rest goes out.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done = true;
      collections.join();
      for (MethodOutcome out = collector.Collect(state_); HasDocument(out);
           out = collector.Collect(state_)) {
        documents.push_back(Doc(out));
        out.delivery.delivered();
      }
      std::map<std::string, int> delivered;
      for (const std::string& doc : documents) {
        for (size_t at = doc.find("\"w"); at != std::string::npos; at = doc.find("\"w", at + 1)) {
          ++delivered[doc.substr(at + 1, doc.find('"', at + 1) - at - 1)];
        }
      }
      std::string problems;
      int lost = 0;
      for (const std::string& w : live) {
        if (delivered[w] == 0) ++lost;
      }
      for (const auto& [content, times] : delivered) {
        if (times > 1) problems += base::StrCat(content, " delivered ", times, " times; ");
      }
      if (lost > 0) {
        problems += base::StrCat(lost, " of ", live.size(), " rewrites lost; ");
      }
      if (!Tree(t_.paths.data_dir).empty()) problems += "files left in the spool; ";
      std::printf("%s: %zu rewrites into files of the spool, %d lost\n",
                  staging ? "staging" : "in place", live.size(), lost);
      std::fflush(stdout);
      return problems;
    });
    EXPECT_EQ(problems, "");
  }
}

// A file read in place (it could not be moved: an immutable file, say) is
// deleted once delivered only while it is still what was read.
TEST_F(CollectionTest, AFileThatCannotBeMovedIsReadInPlace) {
  Drop("a.json", R"({"UMXService":"a"})");
  Drop("b.json", R"({"UMXService":"b"})");
  t_.env.SetFault({env::FileOp::kRenameAt, 1, EPERM, false});
  MethodOutcome out = Collect();
  const std::string doc = Doc(out);
  EXPECT_THAT(doc, HasSubstr("\"a\""));
  EXPECT_THAT(doc, HasSubstr("\"b\""));
  const std::vector<std::string> spool = Tree(t_.paths.data_dir);
  ASSERT_EQ(spool.size(), 1u) << "one file in place, the other staged";
  env::WriteTestFile(Data(spool[0]), R"({"UMXService":"rewritten"})");
  out.delivery.delivered();
  EXPECT_EQ(Tree(t_.paths.data_dir), spool);
  EXPECT_THAT(Log(), HasSubstr("Collecting in place (files read, and deleted once delivered, "
                               "where they are): rename " +
                               Data(spool[0]) + ": operation not permitted\n"));
  EXPECT_THAT(Log(), HasSubstr(" Telemetry file " + Data(spool[0]) +
                               " changed after it was read: left for the next collection\n"));
}

// A taken file that cannot be put back (here: the put-back's rename fails)
// waits in the collection's staging folder; every later collection tries to
// put it back first, logging each failure, and hands it over once it can.
TEST_F(CollectionTest, AFileThatCouldNotGoBackIsRetriedByEveryLaterCollection) {
  Drop("a.json", R"({"UMXService":"a"})");
  MethodOutcome lost = Collect();
  Doc(lost);
  t_.env.SetFault({env::FileOp::kRenameAt, 1, EIO, false});
  lost.delivery.not_delivered();
  EXPECT_TRUE(t_.env.fault_hit());
  t_.env.ClearFault();
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  EXPECT_EQ(Tree(Staging()).size(), 2u) << "the folder and the file in it";
  // Each failure names the file and the reason.
  const std::string failure =
      " Error while putting back the json file : " + Data("a.json") + ", err: rename ";
  EXPECT_THAT(Log(), HasSubstr(failure + Data("a.json") + ": input/output error\n"));
  EXPECT_EQ(Count(Log(), failure), 1u);
  // The next collection's attempt fails too: logged again, nothing to hand.
  t_.env.SetFault({env::FileOp::kRenameAt, 1, EIO, false});
  MethodOutcome empty = Collect();
  EXPECT_TRUE(t_.env.fault_hit());
  t_.env.ClearFault();
  EXPECT_EQ(Doc(empty), "");
  EXPECT_EQ(Count(Log(), failure), 2u);
  EXPECT_EQ(Count(Log(), ": input/output error\n"), 2u);
  EXPECT_EQ(Tree(Staging()).size(), 2u);
  MethodOutcome next = Collect();
  EXPECT_THAT(Doc(next), HasSubstr("\"a\""));
  next.delivery.delivered();
  EXPECT_THAT(Log(), HasSubstr(" Put back 1 telemetry files of an earlier collection into " +
                               t_.paths.data_dir + "\n"));
  EXPECT_TRUE(Tree(t_.paths.data_dir).empty());
  EXPECT_TRUE(Tree(Staging()).empty());
}

}  // namespace
}  // namespace agent
