// Hostile and broken peers on the agent's RPC endpoint (in process, real
// method bodies): whatever one connection sends, only that connection
// ends, and stalled peers hold up nobody else.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "platform/netrpc/http_request.h"
#include "platform/netrpc/server.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using namespace std::chrono_literals;

const gob::StructSchema kRequest{
    "Request", {{"ServiceMethod", gob::Kind::kString}, {"Seq", gob::Kind::kUint}}};

constexpr char kConnect[] = "CONNECT /_goRPC_ HTTP/1.0\n\n";

// The bytes of one call as a fresh stream's first message carries them.
std::string CallBytes(std::string_view method, uint64_t seq, const gob::Record& arg) {
  gob::Encoder encoder;
  gob::Record header(kRequest);
  header.SetString("ServiceMethod", std::string(method));
  header.SetUint("Seq", seq);
  std::string out;
  encoder.Encode(header, &out);
  encoder.Encode(arg, &out);
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A gob message length prefix: one byte below 128, else the negated byte
// count and the big-endian bytes.
std::string LengthPrefix(uint64_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(-static_cast<int>(bytes.size())) + bytes;
}

base::Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return base::Status::FromErrno("send", "", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ep_.port(), 0);
    env::WriteTestFile(ep_.paths().telemetry_conf,
                       base::StrCat(R"({"opt-in":"no","guid":")", AgentEndpoint::kGuid, R"("})"));
  }

  // One call of each method on `client`, each answered as it should be.
  void ExpectServed(netrpc::TestClient& client, uint64_t seq) {
    auto opt_in = Call(client, "Handler.TelemetryOptInHandler", seq, OptInArg("yes"));
    ASSERT_TRUE(opt_in.ok()) << opt_in.status().ToString();
    EXPECT_EQ(opt_in->reply.HttpRespCode, 200) << opt_in->reply.HttpErrorMessage;
    auto port = Call(client, "Handler.UpdateAgentConfig", seq + 1, PortArg("8000"));
    ASSERT_TRUE(port.ok()) << port.status().ToString();
    EXPECT_EQ(port->error, "");
    auto collect = Call(client, "Handler.GetTelemetryHandler", seq + 2, CollectArg(seq));
    ASSERT_TRUE(collect.ok()) << collect.status().ToString();
    EXPECT_EQ(collect->reply.HttpRespCode, 200);
  }

  AgentEndpoint ep_;
};

struct HostileCase {
  const char* name;
  std::string bytes;
  // The bytes alone show the stream is broken; otherwise the server waits
  // for more, as for any slow peer, until the peer closes.
  bool broken_alone = true;
};

// Each case's bytes end their own connection (an answer may come first),
// while a peer connected before them goes on calling on its connection,
// and every descriptor the server opened for them is closed again.
TEST_F(HostilePeerTest, HostileStreamsEndOnlyTheirOwnConnection) {
  const std::string call = CallBytes("Handler.UpdateAgentConfig", 1, PortArg("8000"));
  const HostileCase cases[] = {
      {"random bytes instead of a request", RandomBytes(4096, 1), false},
      {"random bytes with line feeds", RandomBytes(2048, 2) + "\n\n" + RandomBytes(2048, 3)},
      {"request head beyond its limit",
       "GET /debug/rpc HTTP/1.1\nX: " + std::string(netrpc::kMaxRequestHeadBytes, 'a')},
      {"binary request line", std::string("\0\0\0\0\n\n", 6)},
      {"random bytes on the RPC stream", kConnect + RandomBytes(4096, 4)},
      {"message of a gigabyte announced", kConnect + LengthPrefix(1u << 30) + "\x07"},
      {"message just beyond the limit", kConnect + LengthPrefix((1u << 20) + 1) + "\x07"},
      {"largest length there is", kConnect + std::string("\xf8\xff\xff\xff\xff\xff\xff\xff\xff")},
      {"negative type id", kConnect + std::string("\x03\x01\x02\x03")},
      {"a good call, then garbage", kConnect + call + RandomBytes(512, 5)},
      {"a call cut off, then the end", kConnect + call.substr(0, call.size() / 2), false},
  };

  auto bystander = netrpc::TestClient::Connect(ep_.port());
  ASSERT_TRUE(bystander.ok());
  ASSERT_NO_FATAL_FAILURE(ExpectServed(**bystander, 1));
  const int fds_before = ReadProcessFigures().fds;

  uint64_t seq = 10;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = OpenRawConnection(ep_.port());
    ASSERT_TRUE(fd.valid());
    // The server may close before it has read everything: a failed send
    // then is expected.
    (void)SendAll(fd.get(), c.bytes);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd.get(), 5000));
    ASSERT_NO_FATAL_FAILURE(ExpectServed(**bystander, seq));
    seq += 3;
  }
  // The same bytes without the half-close: the server ends the connection
  // on its own wherever the bytes alone say the stream is broken.
  for (const HostileCase& c : cases) {
    if (!c.broken_alone) continue;
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = OpenRawConnection(ep_.port());
    ASSERT_TRUE(fd.valid());
    (void)SendAll(fd.get(), c.bytes);
    EXPECT_TRUE(ClosedByPeer(fd.get(), 5000));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectServed(**bystander, seq));
  auto fds_settle = [&] {
    for (int i = 0; i < 500 && ReadProcessFigures().fds > fds_before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return ReadProcessFigures().fds;
  };
  EXPECT_EQ(fds_settle(), fds_before);
}

// Peers that stop part-way through a request line, a call header or an
// argument, or that stop reading their replies: other peers' calls are
// answered meanwhile, and the stalled peers' own calls go through once
// they send the rest.
TEST_F(HostilePeerTest, StalledPeersDoNotDelayOthers) {
  const std::string call = CallBytes("Handler.UpdateAgentConfig", 5, PortArg("8000"));
  struct Stalled {
    std::string first;  // sent now
    std::string rest;   // sent after the others' calls
  };
  const std::string line = kConnect;
  std::vector<Stalled> plans = {
      {line.substr(0, 10), line.substr(10) + call},
      {line + call.substr(0, 3), call.substr(3)},
      {line + call.substr(0, call.size() - 2), call.substr(call.size() - 2)},
  };
  std::vector<base::UniqueFd> stalled;
  for (const Stalled& p : plans) {
    stalled.push_back(OpenRawConnection(ep_.port()));
    ASSERT_TRUE(stalled.back().valid());
    ASSERT_TRUE(SendAll(stalled.back().get(), p.first).ok());
  }
  // A peer that sends calls and never reads the replies.
  auto deaf = netrpc::TestClient::Connect(ep_.port());
  ASSERT_TRUE(deaf.ok());
  for (uint64_t s = 1; s <= 2000; ++s) {
    ASSERT_TRUE((*deaf)->SendCall("Handler.UpdateAgentConfig", s, PortArg("8000")).ok());
  }

  for (int peer = 0; peer < 3; ++peer) {
    auto other = netrpc::TestClient::Connect(ep_.port());
    ASSERT_TRUE(other.ok());
    for (uint64_t seq = 1; seq < 30; seq += 3) ASSERT_NO_FATAL_FAILURE(ExpectServed(**other, seq));
  }

  for (size_t i = 0; i < plans.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendAll(stalled[i].get(), plans[i].rest).ok());
    std::string got;
    char buf[256];
    // The CONNECT answer and one reply (with its type definitions).
    while (got.size() < sizeof kConnect + 60) {
      ssize_t n = ::recv(stalled[i].get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_THAT(got, ::testing::StartsWith(std::string(netrpc::kConnectedAnswer)));
    EXPECT_THAT(got, ::testing::HasSubstr("Handler.UpdateAgentConfig"));
  }
}

// A peer asks for a collection far larger than the socket buffers and never
// reads it: its files stay claimed by its undelivered reply, while other
// peers' collections carry on with the files that came since; when the
// peer goes, the files are left for a later collection.
TEST_F(HostilePeerTest, CollectorThatNeverReadsHoldsUpNobody) {
  const std::string big = ep_.paths().data_dir + "big.json";
  env::WriteTestFile(big, R"({"UMXService":"big","pad":")" + std::string(24 << 20, 'x') + "\"}");
  auto deaf = netrpc::TestClient::Connect(ep_.port());
  ASSERT_TRUE(deaf.ok());
  ASSERT_TRUE((*deaf)->SendCall("Handler.GetTelemetryHandler", 1, CollectArg(1)).ok());
  // Its collection has listed (and claimed) the directory.
  auto listed = [&] {
    for (const std::string& line : ep_.LogMessages()) {
      if (line == "Json file " + big) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !listed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listed());

  auto other = netrpc::TestClient::Connect(ep_.port());
  ASSERT_TRUE(other.ok());
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    const std::string name = base::StrCat("small-", seq);
    env::WriteTestFile(ep_.paths().data_dir + name + ".json",
                       base::StrCat(R"({"UMXService":")", name, R"("})"));
    auto r = Call(**other, "Handler.GetTelemetryHandler", seq, CollectArg(seq));
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_THAT(r->reply.JsonBytes, ::testing::HasSubstr(name));
    EXPECT_THAT(r->reply.JsonBytes, ::testing::Not(::testing::HasSubstr("\"big\"")));
  }
  // Taken by the deaf peer's collection: in its staging folder.
  EXPECT_FALSE(std::filesystem::exists(big));

  // The peer goes: its reply is not delivered, so the file comes back for a
  // later collection.
  const int fds = ReadProcessFigures().fds;
  (*deaf)->Reset();
  for (int i = 0; i < 500 && ReadProcessFigures().fds > fds - 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(ReadProcessFigures().fds, fds - 2) << "the server closed its side";
  for (int i = 0; i < 500 && !std::filesystem::exists(big); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(big));
}

}  // namespace
}  // namespace load
