// The agent's RPC endpoint under load, in process: ServeRpcEndpoint with the
// agent's own method bodies on a loopback port. A thousand idle
// connections stay open while fifty clients call in a loop and a service
// keeps dropping data files: every call is answered, every file is
// collected exactly once, and threads, memory and descriptors stay bounded
// and come back when the peers leave.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "telemetry/agent/methods/collection.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleConnections = 1000;
constexpr int kClients = 50;
constexpr int kCallsPerClient = 40;  // per round
constexpr int kRounds = 2;
constexpr int kWorkThreads = telemetry::kWorkThreads;
// Growth of the resident set allowed across one round of calls once the
// first round has warmed every cache and pool; without sanitizers (whose
// allocators keep freed memory in quarantine).
constexpr long kMaxRoundGrowthKb = 8 * 1024;

// Waits until `done` holds, polling; false after `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The "UMXService" names in a collected document, in order.
std::vector<std::string> ServicesIn(const std::string& document) {
  std::vector<std::string> out;
  const std::string key = "\"UMXService\": \"";
  for (size_t at = document.find(key); at != std::string::npos; at = document.find(key, at)) {
    at += key.size();
    out.push_back(document.substr(at, document.find('"', at) - at));
  }
  return out;
}

class EndpointLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_limit_ = RaiseFdLimit(4 * kIdleConnections + 512);
    if (fd_limit_ < 2 * kIdleConnections + 256) {
      GTEST_SKIP() << "descriptor limit " << fd_limit_ << " is too low for " << kIdleConnections
                   << " connections";
    }
  }

  // A service drops a data file the way the agent expects: written
  // elsewhere, then renamed into the directory whole.
  void DropDataFile(const AgentEndpoint& ep, int n) {
    std::string name = base::StrCat("svc-", n);
    std::string tmp = ep.paths().data_dir + "../" + name + ".part";
    env::WriteTestFile(tmp, base::StrCat(R"({"UMXService":")", name, R"(","timestamp":)", n, "}"));
    std::filesystem::rename(tmp, ep.paths().data_dir + name + ".json");
  }

  long fd_limit_ = 0;
};

TEST_F(EndpointLoadTest, IdleConnectionsAndBusyClients) {
  AgentEndpoint::Options options;
  options.work_threads = kWorkThreads;
  AgentEndpoint ep(std::move(options));
  ASSERT_NE(ep.port(), 0);
  env::WriteTestFile(
      ep.paths().telemetry_conf,
      base::StrCat("{\n \"opt-in\": \"no\",\n \"guid\": \"", AgentEndpoint::kGuid, "\"\n}"));
  const int start_fds = ReadProcessFigures().fds;
  {
    // The first call makes the log file the log's destination, which stays
    // open: count it in before comparing.
    auto warm = netrpc::TestClient::Connect(ep.port());
    ASSERT_TRUE(warm.ok());
    ASSERT_TRUE(Call(**warm, "Handler.UpdateAgentConfig", 1, PortArg("8000")).ok());
  }
  ASSERT_TRUE(Eventually([&] { return ReadProcessFigures().fds == start_fds + 1; }, 5s));
  const ProcessFigures before = ReadProcessFigures();

  // Half the idle peers never send a byte; the other half open the RPC
  // stream and then say nothing.
  std::vector<base::UniqueFd> silent;
  std::vector<std::unique_ptr<netrpc::TestClient>> connected;
  for (int i = 0; i < kIdleConnections; ++i) {
    if (i % 2 == 0) {
      silent.push_back(OpenRawConnection(ep.port()));
      ASSERT_TRUE(silent.back().valid()) << "connection " << i << ": " << base::ErrnoText(errno);
    } else {
      auto c = netrpc::TestClient::Connect(ep.port());
      ASSERT_TRUE(c.ok()) << "connection " << i << ": " << c.status().ToString();
      connected.push_back(std::move(c).value());
    }
  }
  // Every connection is accepted: one descriptor on each side.
  ASSERT_TRUE(Eventually(
      [&] { return ReadProcessFigures().fds >= before.fds + 2 * kIdleConnections; }, 10s))
      << ToString(ReadProcessFigures());
  const ProcessFigures idle = ReadProcessFigures();

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_rss{0};
  std::atomic<int> peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      ProcessFigures f = ReadProcessFigures();
      if (f.rss_kb > peak_rss) peak_rss = f.rss_kb;
      if (f.threads > peak_threads) peak_threads = f.threads;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::mutex mu;
  std::map<std::string, int> collected;  // service -> times seen
  std::vector<std::string> failures;
  std::atomic<int> answered{0};
  std::atomic<int> dropped{0};
  std::vector<long> rss_after_round;

  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> producing{true};
    std::thread producer([&] {
      while (producing) {
        DropDataFile(ep, dropped++);
        std::this_thread::sleep_for(2ms);
      }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto fail = [&](std::string what) {
          std::lock_guard l(mu);
          failures.push_back(base::StrCat("client ", c, ": ", what));
        };
        auto client = netrpc::TestClient::Connect(ep.port());
        if (!client.ok()) return fail(client.status().ToString());
        for (int i = 0; i < kCallsPerClient; ++i) {
          const uint64_t seq = static_cast<uint64_t>(i) + 1;
          base::Result<CallOutcome> r = base::Status::Ok();
          switch ((c + i) % 3) {
            case 0:
              r = Call(**client, "Handler.TelemetryOptInHandler", seq,
                       OptInArg(i % 2 ? "yes" : "no"));
              if (r.ok() && (r->reply.HttpRespCode != 200 || r->reply.Err)) {
                return fail(base::StrCat("opt-in answered ", r->reply.HttpRespCode, " ",
                                         r->reply.HttpErrorMessage));
              }
              break;
            case 1:
              // The port start-up set: nothing to register.
              r = Call(**client, "Handler.UpdateAgentConfig", seq, PortArg("8000"));
              if (r.ok() && r->reply.HttpRespCode != 0) return fail("port update answered");
              break;
            case 2:
              r = Call(**client, "Handler.GetTelemetryHandler", seq, CollectArg(seq));
              if (r.ok() && r->reply.HttpRespCode != 200) {
                return fail(base::StrCat("collection answered ", r->reply.HttpRespCode));
              }
              if (r.ok()) {
                std::lock_guard l(mu);
                for (const std::string& s : ServicesIn(r->reply.JsonBytes)) ++collected[s];
              }
              break;
          }
          if (!r.ok()) return fail(base::StrCat("call ", seq, ": ", r.status().ToString()));
          if (!r->error.empty()) return fail(base::StrCat("call ", seq, " failed: ", r->error));
          ++answered;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    producing = false;
    producer.join();
    std::this_thread::sleep_for(100ms);  // lets the last replies' deletions run
    rss_after_round.push_back(ReadProcessFigures().rss_kb);
  }
  sampling = false;
  sampler.join();

  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(answered, kRounds * kClients * kCallsPerClient);

  // What no collection took yet comes with a last one; then every dropped
  // file was handed over exactly once and deleted.
  {
    auto last = netrpc::TestClient::Connect(ep.port());
    ASSERT_TRUE(last.ok());
    auto r = Call(**last, "Handler.GetTelemetryHandler", 1, CollectArg(1));
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    for (const std::string& s : ServicesIn(r->reply.JsonBytes)) ++collected[s];
  }
  std::vector<std::string> wrong;
  for (int n = 0; n < dropped; ++n) {
    std::string name = base::StrCat("svc-", n);
    if (collected[name] != 1) wrong.push_back(base::StrCat(name, " seen ", collected[name]));
  }
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_TRUE(Eventually([&] { return std::filesystem::is_empty(ep.paths().data_dir); }, 5s));

  // The silent peers are closed once the limit on request heads has passed;
  // the idle streams are all still there, and they still work.
  for (base::UniqueFd& fd : silent) {
    EXPECT_TRUE(ClosedByPeer(fd.get(), 10000));
  }
  silent.clear();
  EXPECT_GE(ReadProcessFigures().fds, before.fds + 2 * static_cast<int>(connected.size()));
  {
    auto r = Call(*connected.front(), "Handler.UpdateAgentConfig", 7, PortArg("8000"));
    EXPECT_TRUE(r.ok()) << r.status().ToString();
  }

  // Threads: the work pool never grows beyond its bound; the rest are this
  // test's clients, producer and sampler.
  const ProcessFigures loaded = ReadProcessFigures();
  EXPECT_LE(peak_threads, before.threads + kWorkThreads + kClients + 2);
  EXPECT_LE(loaded.threads, before.threads + kWorkThreads);
  if (!kSanitized) {
    EXPECT_LE(rss_after_round.back() - rss_after_round.front(), kMaxRoundGrowthKb)
        << "resident set after each round (kB): " << rss_after_round.front() << ", "
        << rss_after_round.back();
  }

  // Every peer leaves: the server closes its side of each connection.
  silent.clear();
  connected.clear();
  EXPECT_TRUE(Eventually([&] { return ReadProcessFigures().fds <= before.fds; }, 10s))
      << "before " << ToString(before) << "; now " << ToString(ReadProcessFigures());
  const ProcessFigures after = ReadProcessFigures();

  std::printf(
      "load figures: %d idle connections, %d clients x %d calls x %d rounds, %d data files\n"
      "  before:        %s\n"
      "  idle peers:    %s\n"
      "  peak:          rss %ld kB, threads %d\n"
      "  rss per round: %ld kB, %ld kB\n"
      "  after peers:   %s\n",
      kIdleConnections, kClients, kCallsPerClient, kRounds, dropped.load(),
      ToString(before).c_str(), ToString(idle).c_str(), peak_rss.load(), peak_threads.load(),
      rss_after_round.front(), rss_after_round.back(), ToString(after).c_str());
  RecordProperty("rss_before_kb", static_cast<int>(before.rss_kb));
  RecordProperty("rss_peak_kb", static_cast<int>(peak_rss.load()));
  RecordProperty("threads_peak", peak_threads.load());
  RecordProperty("fds_idle", idle.fds);
}

// A peer sends its request line a byte at a time, and then a call in
// pieces, 0.7 s apart: between any two of its sends the other peers' calls
// go on, and once its bytes are all there it is answered like anyone.
TEST_F(EndpointLoadTest, SlowPeerDelaysNobody) {
  AgentEndpoint ep;
  ASSERT_NE(ep.port(), 0);
  env::WriteTestFile(ep.paths().telemetry_conf, R"({"opt-in":"no","guid":"g"})");
  base::UniqueFd slow = OpenRawConnection(ep.port());
  ASSERT_TRUE(slow.valid());

  std::atomic<bool> calling{true};
  std::atomic<int> calls{0};
  std::atomic<bool> failed{false};
  std::thread other([&] {
    auto client = netrpc::TestClient::Connect(ep.port());
    if (!client.ok()) {
      failed = true;
      return;
    }
    for (uint64_t seq = 1; calling; ++seq) {
      auto r = Call(**client, "Handler.TelemetryOptInHandler", seq, OptInArg("yes"));
      if (!r.ok() || r->reply.HttpRespCode != 200) {
        failed = true;
        return;
      }
      ++calls;
    }
  });

  const std::string line = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  gob::Encoder encoder;
  std::string call;
  {
    static const gob::StructSchema kRequest{
        "Request", {{"ServiceMethod", gob::Kind::kString}, {"Seq", gob::Kind::kUint}}};
    gob::Record header(kRequest);
    header.SetString("ServiceMethod", "Handler.UpdateAgentConfig");
    header.SetUint("Seq", 9);
    encoder.Encode(header, &call);
    encoder.Encode(PortArg("8000"), &call);
  }
  // Four bytes of the line, then the rest of it with half the call, then
  // the call's other half: 0.7 s between any two sends, so that the head is
  // whole within the server's limit on heads.
  std::vector<std::string> pieces = {line.substr(0, 1),
                                     line.substr(1, 1),
                                     line.substr(2, 1),
                                     line.substr(3, 1),
                                     line.substr(4) + call.substr(0, call.size() / 2),
                                     call.substr(call.size() / 2)};
  std::vector<int> calls_between;
  for (const std::string& piece : pieces) {
    int before = calls;
    std::this_thread::sleep_for(700ms);
    calls_between.push_back(calls - before);
    ASSERT_EQ(::send(slow.get(), piece.data(), piece.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(piece.size()));
  }
  calling = false;
  other.join();
  EXPECT_FALSE(failed);
  for (int n : calls_between) EXPECT_GT(n, 0) << ::testing::PrintToString(calls_between);

  std::string got;
  char buf[512];
  while (got.find("Handler.UpdateAgentConfig") == std::string::npos) {
    ssize_t n = ::recv(slow.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 Connected to Go RPC\n\n")) << got;
  std::printf("slow peer: calls by another peer between its sends: %s\n",
              ::testing::PrintToString(calls_between).c_str());
}

}  // namespace
}  // namespace load
