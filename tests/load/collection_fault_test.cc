// Collections through the agent's endpoint against peers and files that
// misbehave: a peer that resets without reading or never reads, the real Go
// net/rpc client multiplexing other calls beside a collection it does not
// read, a spool larger than one collection may send (with that client), and
// documents far larger than the address space the agent may use, with a
// file that grows while it is read.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "platform/netrpc/protocol.h"
#include "tests/e2e/e2e_util.h"
#include "tests/load/load_util.h"
#include "tests/util/test_context.h"

namespace load {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kGoClient = GOCLIENT;  // empty when Go is missing

using telemetry::testing::Tree;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return e2e::WaitUntil(done, limit);
}

std::string DataFile(const std::string& name, size_t pad) {
  return base::StrCat(R"({"UMXService":")", name, R"(","pad":")", std::string(pad, 'p'), "\"}");
}

// A peer that takes no part of its reply: it resets the connection, with a
// reply that fits in the socket buffers (all of it acknowledged by the
// peer's kernel) or not, or keeps it open without reading until the agent's
// progress limit closes it. Either way its files stay in the spool.
TEST(CollectionFaultTest, UnreadRepliesKeepTheirFiles) {
  AgentEndpoint::Options options;
  options.output_progress_limit = 1s;
  AgentEndpoint ep(options);
  ASSERT_NE(ep.port(), 0);
  struct Case {
    const char* name;
    size_t pad;
    bool reset;
  } cases[] = {
      {"resets, reply within the buffers", 16 << 10, true},
      {"resets, reply beyond the buffers", 24 << 20, true},
      {"never reads", 24 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::WriteTestFile(ep.paths().data_dir + "a.json", DataFile("a", c.pad));
    env::WriteTestFile(ep.paths().data_dir + "b.json", DataFile("b", 10));
    auto peer = netrpc::TestClient::Connect(ep.port());
    ASSERT_TRUE(peer.ok()) << peer.status().ToString();
    const base::Status sent = (*peer)->SendCall("Handler.GetTelemetryHandler", 1, CollectArg(1));
    ASSERT_TRUE(sent.ok()) << sent.ToString();
    ASSERT_TRUE(
        Eventually([&] { return !std::filesystem::exists(ep.paths().data_dir + "b.json"); }, 10s))
        << "the files were taken; log: " << ::testing::PrintToString(ep.LogMessages());
    if (c.reset) {
      std::this_thread::sleep_for(500ms);  // the reply is written (or blocked) by then
      (*peer)->Reset();
    }
    EXPECT_TRUE(Eventually(
        [&] {
          return Tree(ep.paths().data_dir) == std::vector<std::string>{"a.json", "b.json"};
        },
        10s))
        << ::testing::PrintToString(Tree(ep.paths().data_dir));
    if (!c.reset) {
      EXPECT_TRUE(ClosedByPeer((*peer)->fd(), 10000)) << "closed for making no progress";
    }
    std::filesystem::remove(ep.paths().data_dir + "a.json");
    std::filesystem::remove(ep.paths().data_dir + "b.json");
  }
  std::vector<std::string> log = ep.LogMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Collection not delivered: 0 files delivered, 0 rejected, 2 left for a "
                       "later collection, 0 bytes"),
            3);
}

// More than one collection may send, collected by the Go net/rpc peer
// again and again: every file arrives exactly once, no document exceeds
// the limit, and the spool ends empty.
TEST(CollectionFaultTest, ASpoolBeyondTheLimitGoesOutOverSeveralCollections) {
  ASSERT_EQ(::access(kGoClient, X_OK), 0) << "the Go peer " << kGoClient << " is not built";
  constexpr size_t kLimit = 8 << 10;
  AgentEndpoint::Options options;
  options.limits.max_document_bytes = kLimit;
  AgentEndpoint ep(options);
  ASSERT_NE(ep.port(), 0);
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    env::WriteTestFile(ep.paths().data_dir + base::StrCat("svc-", i, ".json"),
                       DataFile(base::StrCat("svc-", i), 300 + 37 * i));
  }
  env::TempDir out;
  const std::string document = out.path() + "/document.json";
  std::map<std::string, int> seen;
  int collections = 0;
  for (; collections < 30; ++collections) {
    e2e::Finished run =
        e2e::RunToEnd({kGoClient, base::StrCat("127.0.0.1:", ep.port()), "collect", document},
                      out.path(), "goclient", 20s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string doc = env::ReadTestFile(document);
    if (doc.empty()) break;
    EXPECT_LE(doc.size(), kLimit);
    EXPECT_TRUE(json::Validate(doc).ok());
    static const std::regex kService("\"UMXService\": \"(svc-[0-9]+)\"");
    for (std::sregex_iterator m(doc.begin(), doc.end(), kService), end; m != end; ++m) {
      ++seen[(*m)[1].str()];
    }
    // The peer closed after reading: the files go once that is seen.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::vector<std::string> log = ep.LogMessages();
          return std::count_if(log.begin(), log.end(), [](const std::string& l) {
                   return l.starts_with("Collection delivered: ");
                 }) == collections + 1;
        },
        10s));
  }
  EXPECT_GE(collections, 5);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
  EXPECT_TRUE(Tree(ep.paths().data_dir).empty());
}

// The stock Go rpc.Client multiplexes: the calls of several goroutines share
// one connection, and it sends a call without having read the replies
// before. Such a client collects beside other calls, its reader never
// reading (it resets) or reading until the process is killed at a random
// moment: no collection's file is deleted that the client did not have
// (tests/goclient/multiplex.go records every byte before the client takes
// it); one that reads and closes has its files deleted.
TEST(CollectionFaultTest, AMultiplexingClientLosesNoFileItDidNotHave) {
  ASSERT_EQ(::access(kGoClient, X_OK), 0) << "the Go peer " << kGoClient << " is not built";
  AgentEndpoint ep;
  ASSERT_NE(ep.port(), 0);
  env::TempDir out;
  const std::string record = out.path() + "/record";
  struct Case {
    const char* mode;
    int trials;
    enum { kNone, kSome, kAll } deleted;
  } cases[] = {
      {"unread-reset", 10, Case::kNone},    {"unread-call-0ms", 10, Case::kNone},
      {"unread-call-2ms", 10, Case::kNone}, {"read-killed", 60, Case::kSome},
      {"read-close", 5, Case::kAll},
  };
  auto summaries = [&ep] {
    const std::vector<std::string> log = ep.LogMessages();
    return std::count_if(log.begin(), log.end(), [](const std::string& l) {
      return l.starts_with("Collection delivered: ") || l.starts_with("Collection not delivered: ");
    });
  };
  int trial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int deleted = 0;
    int kept = 0;
    int lost_trials = 0;
    for (int t = 0; t < c.trials; ++t) {
      ++trial;
      std::vector<std::string> markers;
      for (int i = 0; i < 3; ++i) {
        markers.push_back(base::StrCat("m", trial, "x", i));
        env::WriteTestFile(ep.paths().data_dir + markers.back() + ".json",
                           DataFile(markers.back(), 100));
      }
      e2e::Finished run = e2e::RunToEnd(
          {kGoClient, base::StrCat("127.0.0.1:", ep.port()), "multiplex", c.mode, record},
          out.path(), "goclient", 20s);
      ASSERT_EQ(run.status, std::string_view(c.mode) == "read-killed" ? 128 + SIGKILL : 0)
          << run.out << run.err;
      ASSERT_TRUE(Eventually([&] { return summaries() == trial; }, 15s))
          << "trial " << trial << ": " << ::testing::PrintToString(ep.LogMessages());
      const std::string had = env::ReadTestFile(record);
      bool trial_lost = false;
      for (const std::string& m : markers) {
        const bool gone = !std::filesystem::exists(ep.paths().data_dir + m + ".json");
        const bool lost = gone && had.find(m) == std::string::npos;
        EXPECT_FALSE(lost) << "trial " << trial << ": " << m
                           << " deleted, and the client never had it";
        ++(gone ? deleted : kept);
        trial_lost |= lost;
        std::filesystem::remove(ep.paths().data_dir + m + ".json");
      }
      lost_trials += trial_lost;
    }
    std::printf("%s: %d trials, %d with a file lost; %d files deleted, %d kept\n", c.mode, c.trials,
                lost_trials, deleted, kept);
    if (c.deleted == Case::kNone) {
      EXPECT_EQ(deleted, 0);
    } else if (c.deleted == Case::kAll) {
      EXPECT_EQ(kept, 0);
    }
  }
  EXPECT_TRUE(Tree(ep.paths().staging_dir).empty());
}

// ---------------------------------------------------------------------------
// Under an address-space limit.

// A data file nested `levels` deep: a few KiB that rewrite into tens of MiB.
std::string DeepFile(int levels) {
  return R"({"UMXService":"deep","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The process's virtual size in bytes.
size_t VirtualSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Reads one gob message from `fd` (its length, then its body) through
// *pending, keeping its length prefix, its first `keep_head` and its last
// `keep_tail` bytes; returns the body's length, or 0 when the stream broke.
size_t ReadMessage(int fd, std::string* pending, std::string* prefix_bytes, std::string* head,
                   std::string* tail, size_t keep_head, size_t keep_tail) {
  auto fill = [&](size_t want) {
    char buf[1 << 16];
    while (pending->size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending->append(buf, static_cast<size_t>(n));
      if (pending->size() > want + (4 << 20)) return true;
    }
    return true;
  };
  if (!fill(1)) return 0;
  const uint8_t first = static_cast<uint8_t>((*pending)[0]);
  size_t prefix = 1;
  uint64_t length = first;
  if (first >= 128) {
    prefix = 1 + static_cast<size_t>(256 - first);
    if (!fill(prefix)) return 0;
    length = 0;
    for (size_t i = 1; i < prefix; ++i)
      length = (length << 8) | static_cast<uint8_t>((*pending)[i]);
  }
  prefix_bytes->assign(*pending, 0, prefix);
  pending->erase(0, prefix);
  size_t left = length;
  head->clear();
  tail->clear();
  while (left > 0) {
    if (pending->empty() && !fill(1)) return 0;
    const size_t n = std::min(left, pending->size());
    if (head->size() < keep_head) head->append(*pending, 0, std::min(n, keep_head - head->size()));
    tail->append(*pending, 0, n);
    if (tail->size() > keep_tail) tail->erase(0, tail->size() - keep_tail);
    pending->erase(0, n);
    left -= n;
  }
  return length;
}

// The agent, in a process of its own whose address space is limited to
// what it uses at rest and far less than one document, collects files whose
// documents together are several times that large, and a file that keeps
// growing while it is read: the call is answered with the whole document,
// the agent lives on, the delivered files go and the growing one (whose
// truncated read fails the check while it is being written) stays.
TEST(CollectionFaultTest, DocumentsBeyondTheAddressSpaceAndAGrowingFile) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  env::TempDir root;
  constexpr size_t kMargin = 192 << 20;
  constexpr int kDeepFiles = 7;
  constexpr int kLevels = 3000;  // about 36 MB of document each
  ChildEndpoint child([&]() -> std::unique_ptr<AgentEndpoint> {
    // One heap for every thread: threads reserve no arenas of their own
    // against the limit.
    ::mallopt(M_ARENA_MAX, 1);
    AgentEndpoint::Options options;
    options.root = root.path();
    options.work_threads = 2;
    auto ep = std::make_unique<AgentEndpoint>(options);
    ep->env().SetNow(std::chrono::system_clock::now());
    rlimit limit{VirtualSize() + kMargin, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return nullptr;
    return ep;
  });
  const uint16_t port = child.port();
  ASSERT_NE(port, 0) << "the child could not limit its address space";

  const std::string data = root.path() + "/var/opt/tamrik/telemetry/data/";
  size_t documents = 0;
  for (int i = 0; i < kDeepFiles; ++i) {
    const std::string content = DeepFile(kLevels);
    env::WriteTestFile(data + base::StrCat("deep-", i, ".json"), content);
    const json::Field fields[] = {json::Field::String("UMXService", nullptr)};
    size_t indented = 0;
    ASSERT_TRUE(json::ReadRecordMeasured(content, {"main.F", fields}, 3, &indented).ok());
    documents += indented;
  }
  ASSERT_GT(documents, kMargin);
  // The growing file: an unfinished text that a writer keeps appending to,
  // up to a bound of its own.
  const std::string growing = data + "growing.json";
  env::WriteTestFile(growing, R"({"UMXService":"growing","pad":")" + std::string(8 << 20, 'g'));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    base::UniqueFd fd(::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const std::string chunk(1 << 20, 'g');
    for (int i = 0; writing && i < 56; ++i) {
      if (::write(fd.get(), chunk.data(), chunk.size()) < 0) break;
      std::this_thread::sleep_for(2ms);
    }
  });

  base::UniqueFd fd = OpenRawConnection(port);
  ASSERT_TRUE(fd.valid());
  const std::string request = std::string(netrpc::kConnectRequest);
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer(netrpc::kConnectedAnswer.size(), '\0');
  ASSERT_EQ(::recv(fd.get(), answer.data(), answer.size(), MSG_WAITALL),
            static_cast<ssize_t>(answer.size()));
  gob::Encoder encoder;
  gob::Record header(netrpc::RequestSchema());
  header.SetString("ServiceMethod", "Handler.GetTelemetryHandler");
  header.SetUint("Seq", 5);
  std::string call;
  encoder.Encode(header, &call);
  encoder.Encode(CollectArg(5), &call);
  ASSERT_EQ(::send(fd.get(), call.data(), call.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(call.size()));

  // The reply header's definition and value, the reply's definition, then
  // the reply itself with the document, read without holding it.
  std::string pending, prefix, head, tail, header_bytes;
  gob::Decoder decoder;
  for (int m = 0; m < 3; ++m) {
    ASSERT_GT(ReadMessage(fd.get(), &pending, &prefix, &head, &tail, 4096, 0), 0u)
        << "message " << m;
    header_bytes += prefix + head;
  }
  gob::Record response(netrpc::ResponseSchema());
  decoder.Feed(header_bytes);
  base::Result<gob::Progress> decoded = decoder.Decode(&response);
  ASSERT_TRUE(decoded.ok()) << decoded.status().ToString();
  EXPECT_EQ(response.GetString("Error"), "");
  EXPECT_EQ(response.GetUint("Seq"), 5u);
  const size_t body = ReadMessage(fd.get(), &pending, &prefix, &head, &tail, 64, 64);
  EXPECT_GT(body, documents);
  EXPECT_THAT(tail, ::testing::EndsWith(std::string("\n        }\n    ]\n}") + '\0'));
  writing = false;
  writer.join();
  ::shutdown(fd.get(), SHUT_WR);  // read it all: delivered

  EXPECT_TRUE(
      Eventually([&] { return Tree(data) == std::vector<std::string>{"growing.json"}; }, 20s))
      << ::testing::PrintToString(Tree(data));
  EXPECT_TRUE(child.alive()) << "the agent is alive";
  // And still answers.
  auto again = netrpc::TestClient::Connect(port);
  ASSERT_TRUE(again.ok());
  gob::Limits limits;
  limits.max_message_bytes = 256 << 20;
  (*again)->SetLimits(limits);
  auto r = Call(**again, "Handler.GetTelemetryHandler", 1, CollectArg(1));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->reply.HttpRespCode, 200);
  again->reset();

  const int status = child.Stop();
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace load
