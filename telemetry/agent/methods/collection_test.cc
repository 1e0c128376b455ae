#include "telemetry/agent/methods/collection.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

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

  MethodOutcome Collect() { return CollectTelemetry(t_.ctx, state_, gate_); }

  telemetry::testing::TestContext t_;
  AgentState state_;
  CollectionGate gate_;
};

TEST_F(CollectionTest, OneFileGivesTheDocumentAndGoesOnlyAfterDelivery) {
  Drop("svc.json", R"({"UMXService":"disk","timestamp":1700000000})");
  MethodOutcome out = Collect();
  ASSERT_TRUE(out.call_error.ok());
  EXPECT_EQ(out.reply.HttpRespCode, 200);
  EXPECT_FALSE(out.reply.Err);
  EXPECT_EQ(out.reply.JsonBytes,
            "{\n    \"ServerGUID\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n"
            "    \"Timestamp\": \"2024-03-01 12:00:00.5 +0000 UTC m=+12.000000001\",\n"
            "    \"Telemetry\": [\n        {\n            \"ServiceTelemetryInfo\": {\n"
            "                \"UMXService\": \"disk\",\n                \"timestamp\": 1700000000\n"
            "            }\n        }\n    ]\n}");
  EXPECT_TRUE(Exists(Data("svc.json")));
  ASSERT_TRUE(out.after_send);
  out.after_send();
  EXPECT_FALSE(Exists(Data("svc.json")));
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
  const std::string& doc = out.reply.JsonBytes;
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
  out.after_send();
  auto left = t_.env.ListDir(t_.paths.data_dir);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST_F(CollectionTest, NothingAcceptedGivesNullTelemetry) {
  Drop("bad", "x");
  MethodOutcome out = Collect();
  EXPECT_THAT(out.reply.JsonBytes, ::testing::EndsWith("\"Telemetry\": null\n}"));
}

TEST_F(CollectionTest, EmbeddedTextIsEscapedAndCompacted) {
  Drop("a", "{ \"UMXService\" : \"<x>&\" ,\n \"v\": [ ] , \"n\": 1.50e+10, \"u\": \"\\u0041\" }");
  MethodOutcome out = Collect();
  EXPECT_THAT(out.reply.JsonBytes,
              HasSubstr("{\n                \"UMXService\": \"\\u003cx\\u003e\\u0026\",\n"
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
    EXPECT_EQ(out.reply.JsonBytes, "");
    EXPECT_FALSE(out.after_send);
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
  EXPECT_EQ(out.reply.JsonBytes.find("secret"), std::string::npos);
  out.after_send();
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
  EXPECT_FALSE(out.after_send);
  EXPECT_TRUE(Exists(Data("a")));
}

TEST_F(CollectionTest, LostReplyKeepsFilesForTheNextCollection) {
  Drop("a", "{}");
  {
    MethodOutcome lost = Collect();
    EXPECT_NE(lost.reply.JsonBytes.find("ServiceTelemetryInfo"), std::string::npos);
  }  // dropped without delivery
  EXPECT_TRUE(Exists(Data("a")));
  MethodOutcome again = Collect();  // the gate was released
  EXPECT_NE(again.reply.JsonBytes.find("ServiceTelemetryInfo"), std::string::npos);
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
      docs[t] = out.reply.JsonBytes;
      if (out.after_send) out.after_send();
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

// The head goes into the room kept for it when it fits exactly, and moves
// the elements otherwise; the document is the same either way.
TEST(BuildDocumentTest, HeadInItsRoomOrMovingTheElements) {
  const std::string head =
      "{\n    \"ServerGUID\": \"g\",\n    \"Timestamp\": \"t\",\n    \"Telemetry\": [\n";
  const std::string element = "        {\n            \"ServiceTelemetryInfo\": null\n        }";
  const std::string want = head + element + "\n    ]\n}";
  for (size_t room : {size_t{0}, head.size() - 1, head.size(), head.size() + 7}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(BuildDocument("g", "t", 1, std::string(room, ' ') + element, room), want);
  }
  EXPECT_EQ(BuildDocument("g", "t", 0, std::string(head.size(), ' '), head.size()),
            "{\n    \"ServerGUID\": \"g\",\n    \"Timestamp\": \"t\",\n    \"Telemetry\": null\n}");
}

TEST_F(CollectionTest, DocumentWithAFullFractionInTheTimestamp) {
  t_.env.SetNow(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 123456789ns);
  Drop("svc.json", "null");
  MethodOutcome out = Collect();
  EXPECT_EQ(out.reply.JsonBytes,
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
  EXPECT_THAT(first->reply.JsonBytes, HasSubstr("first"));
  Drop("b", R"({"UMXService":"second"})");

  std::future<MethodOutcome> next = std::async(std::launch::async, [this] { return Collect(); });
  if (next.wait_for(10s) != std::future_status::ready) {
    first.reset();  // lets the blocked collection finish before failing
    next.wait();
    FAIL() << "the second collection waited for the first one's reply";
  }
  MethodOutcome second = next.get();
  EXPECT_THAT(second.reply.JsonBytes, HasSubstr("second"));
  EXPECT_THAT(second.reply.JsonBytes, ::testing::Not(HasSubstr("first")));
  second.after_send();
  EXPECT_FALSE(Exists(Data("b")));

  // Nothing new and "a" still claimed: nothing to hand out.
  MethodOutcome third = Collect();
  EXPECT_EQ(third.reply.HttpRespCode, 200);
  EXPECT_EQ(third.reply.JsonBytes, "");
  // The first reply is lost: "a" goes to the next collection.
  first.reset();
  EXPECT_TRUE(Exists(Data("a")));
  MethodOutcome fourth = Collect();
  EXPECT_THAT(fourth.reply.JsonBytes, HasSubstr("first"));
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
