// The agent's RPC endpoint under many connections that hold input or
// descriptors: its memory stays bounded, and past the connection limit its
// own files and the peers already connected keep being served.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/str_util.h"
#include "platform/netrpc/server.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using namespace std::chrono_literals;

constexpr char kConnect[] = "CONNECT /_goRPC_ HTTP/1.0\n\n";

// A gob message length prefix: one byte below 128, else the negated byte
// count and the big-endian bytes.
std::string LengthPrefix(uint64_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(-static_cast<int>(bytes.size())) + bytes;
}

// Sends what the socket takes of `bytes`; stops at the first failure (the
// server may close the connection or stop reading it).
void SendWhatGoesThrough(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether the server has closed `fd` by now (what it sent is dropped).
bool ClosedNow(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

void WriteConf(const telemetry::Paths& paths) {
  env::WriteTestFile(paths.telemetry_conf,
                     base::StrCat(R"({"opt-in":"no","guid":")", AgentEndpoint::kGuid, R"("})"));
}

// A collection and an opt-in on `client`: the collection returns the data
// file written before it (the spool directory and the file are opened), the
// opt-in rewrites the configuration (a temporary file, fsync, rename).
void ExpectFilesServed(netrpc::TestClient& client, const telemetry::Paths& paths, uint64_t seq) {
  env::WriteTestFile(paths.data_dir + "/svc-" + std::to_string(seq) + ".json",
                     base::StrCat(R"({"k":"v)", seq, R"("})"));
  base::Result<CallOutcome> collect =
      Call(client, "Handler.GetTelemetryHandler", seq, CollectArg(seq));
  ASSERT_TRUE(collect.ok()) << collect.status().ToString();
  EXPECT_EQ(collect->reply.HttpRespCode, 200) << collect->reply.HttpErrorMessage;
  EXPECT_THAT(std::string(collect->reply.JsonBytes.begin(), collect->reply.JsonBytes.end()),
              ::testing::HasSubstr(base::StrCat(R"("k": "v)", seq, R"(")")));
  const std::string opt_in = seq % 2 == 0 ? "yes" : "no";
  base::Result<CallOutcome> changed =
      Call(client, "Handler.TelemetryOptInHandler", seq + 1, OptInArg(opt_in));
  ASSERT_TRUE(changed.ok()) << changed.status().ToString();
  EXPECT_EQ(changed->reply.HttpRespCode, 200) << changed->reply.HttpErrorMessage;
  EXPECT_THAT(env::ReadTestFile(paths.telemetry_conf),
              ::testing::HasSubstr(R"("opt-in": ")" + opt_in + R"(")"));
}

// Many peers each holding a request message of the largest size allowed
// (1 MiB), all but its last byte, and others announcing more than that: the
// endpoint's memory grows by a bounded amount (the messages would take
// 600 MiB if they were buffered), the peers within the limit stay
// connected, the others are closed, and a new peer is served.
TEST(InputBoundsTest, ManyPartialMessagesStayWithinAMemoryBound) {
  constexpr int kHolders = 600;
  constexpr int kAnnouncers = 120;
  ASSERT_GE(RaiseFdLimit(kHolders + kAnnouncers + 200), kHolders + kAnnouncers + 200);
  AgentEndpoint ep;
  ASSERT_NE(ep.port(), 0);
  WriteConf(ep.paths());
  const long rss_before = ReadProcessFigures().rss_kb;

  const std::string holder = base::StrCat(kConnect, LengthPrefix(netrpc::kMaxRequestMessageBytes),
                                          std::string(netrpc::kMaxRequestMessageBytes - 1, 'h'));
  const std::string announcer = base::StrCat(
      kConnect, LengthPrefix(netrpc::kMaxRequestMessageBytes + 1), std::string(64 << 10, 'a'));
  std::vector<base::UniqueFd> holders, announcers;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(OpenRawConnection(ep.port()));
    ASSERT_TRUE(holders.back().valid()) << i;
    SendWhatGoesThrough(holders.back().get(), holder);
  }
  for (int i = 0; i < kAnnouncers; ++i) {
    announcers.push_back(OpenRawConnection(ep.port()));
    ASSERT_TRUE(announcers.back().valid()) << i;
    SendWhatGoesThrough(announcers.back().get(), announcer);
  }
  for (base::UniqueFd& fd : announcers) EXPECT_TRUE(ClosedByPeer(fd.get(), 10000));

  base::Result<std::unique_ptr<netrpc::TestClient>> fresh = netrpc::TestClient::Connect(ep.port());
  ASSERT_TRUE(fresh.ok()) << fresh.status().ToString();
  ExpectFilesServed(**fresh, ep.paths(), 1);

  const long grown_kb = ReadProcessFigures().rss_kb - rss_before;
  EXPECT_LT(grown_kb, 32 * 1024) << ToString(ReadProcessFigures());
  int closed = 0;
  for (base::UniqueFd& fd : holders) closed += ClosedNow(fd.get());
  EXPECT_EQ(closed, 0);
}

// The endpoint in a child process whose descriptor limit is low; the
// parent floods it with connections past its connection limit. The peer
// connected before the flood is still served, files included, refusals are
// logged, and once the flood goes a new peer is served again.
TEST(InputBoundsTest, ConnectionFloodPastTheCapLeavesTheAgentItsFiles) {
  constexpr rlim_t kChildFdLimit = 192;  // 128 connections, 64 kept back
  constexpr int kFlood = 400;
  ASSERT_GE(RaiseFdLimit(kFlood + 200), kFlood + 200);
  env::TempDir root;
  ChildEndpoint child([&]() -> std::unique_ptr<AgentEndpoint> {
    rlimit limit{kChildFdLimit, kChildFdLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return nullptr;
    AgentEndpoint::Options options;
    options.root = root.path();
    return std::make_unique<AgentEndpoint>(options);
  });
  const uint16_t port = child.port();
  ASSERT_NE(port, 0);
  const telemetry::Paths paths = telemetry::Paths::RootedAt(root.path());
  WriteConf(paths);

  base::Result<std::unique_ptr<netrpc::TestClient>> before = netrpc::TestClient::Connect(port);
  ASSERT_TRUE(before.ok()) << before.status().ToString();
  ExpectFilesServed(**before, paths, 1);

  // From four addresses, so that none reaches its share (half the limit)
  // before the limit is reached.
  const char* const kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<base::UniqueFd> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(OpenRawConnection(port, kSources[i % 4]));
    ASSERT_TRUE(flood.back().valid()) << i;
    SendWhatGoesThrough(flood.back().get(), kConnect);
  }
  // Those past the limit are closed at once; the rest stay, idle.
  std::vector<bool> gone(flood.size(), false);
  int closed = 0;
  for (int round = 0; round < 250 && closed <= kFlood - 128; ++round) {
    for (size_t i = 0; i < flood.size(); ++i) {
      if (!gone[i] && ClosedNow(flood[i].get())) {
        gone[i] = true;
        ++closed;
      }
    }
    if (closed <= kFlood - 128) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(closed, kFlood - 128);
  EXPECT_LT(closed, kFlood);
  ExpectFilesServed(**before, paths, 3);
  EXPECT_THAT(env::ReadTestFile(paths.log_file),
              ::testing::HasSubstr("connections are open, the most this server takes"));

  flood.clear();
  // The server sees the flood's connections end as their closes arrive.
  base::Result<std::unique_ptr<netrpc::TestClient>> after = netrpc::TestClient::Connect(port);
  for (int i = 0; i < 100 && !after.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
    after = netrpc::TestClient::Connect(port);
  }
  ASSERT_TRUE(after.ok()) << after.status().ToString();
  ExpectFilesServed(**after, paths, 5);

  const int status = child.Stop();
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace load
