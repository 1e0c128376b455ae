// Peers whose calls block (port updates whose registration cannot end, an
// opt-in flood on a slow disk), more of them than the pool's threads: every
// other call is served meanwhile. A telemetry server that accepts
// connections and never answers: the port update's registration waits (the
// reply with it), while every other call, on other connections and on the
// same one, is served. Once the server drops the connection the
// registration fails, is retried, gives up, and the waiting call is
// answered.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "platform/https/test_server.h"
#include "platform/x509/test_certs.h"
#include "telemetry/agent/starthttp/init_client.h"
#include "telemetry/agent/starthttp/registration.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using x509::testing::ReadTestCert;

// Accepts TCP connections on 127.0.0.1 and never reads or writes a byte.
class SilentServer {
 public:
  SilentServer() {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~SilentServer() { CloseAll(); }

  int port() const { return port_; }
  int accepted() const { return accepted_; }

  // Drops every accepted connection and stops listening: from now on
  // connecting is refused.
  void CloseAll() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    held_.clear();
    listener_.Reset();
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) continue;
      held_.push_back(std::move(fd));
      ++accepted_;
    }
  }

  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<base::UniqueFd> held_;  // only touched by the accept thread until joined
  std::thread thread_;
};

class RegistrationStallTest : public ::testing::Test {
 protected:
  RegistrationStallTest() {
    AgentEndpoint::Options options;
    options.reregister = [this](const std::string& address, const std::string& port) {
      ++registrations_;
      agent::RegistrationResult r =
          agent::RegisterWithTelemetryServer(ep_->ctx(), ep_->state(), address, port);
      registration_failed_ = !r.status.ok();
      std::lock_guard l(registered_mu_);
      registered_.push_back(port);
    };
    ep_ = std::make_unique<AgentEndpoint>(std::move(options));
  }

  void SetUp() override {
    ASSERT_NE(ep_->port(), 0);
    ASSERT_NE(silent_.port(), 0);
    const telemetry::Paths& p = ep_->paths();
    env::WriteTestFile(p.cert_dir + "ca.pem", ReadTestCert("ca.pem"));
    env::WriteTestFile(p.server_cert, ReadTestCert("client.pem"));
    env::WriteTestFile(p.server_key, ReadTestCert("client.key"));
    env::WriteTestFile(p.mhx_conf, "mhx.server-name=SRV1\n");
    env::WriteTestFile(p.telemetry_conf,
                       base::StrCat(R"({"opt-in":"no","guid":")", AgentEndpoint::kGuid, R"("})"));
    base::Status s = agent::InitClient(ep_->ctx(), ep_->state());
    ASSERT_TRUE(s.ok()) << s.ToString();
    ep_->state().set_telemetry_server_addr(base::StrCat("127.0.0.1:", silent_.port()));
  }

  SilentServer silent_;
  std::unique_ptr<AgentEndpoint> ep_;
  std::atomic<bool> registration_failed_{false};
  std::atomic<int> registrations_{0};
  std::mutex registered_mu_;
  std::vector<std::string> registered_;  // the ports, as their registrations ended

  std::vector<std::string> Registered() {
    std::lock_guard l(registered_mu_);
    return registered_;
  }
};

// Calls a running blockade holds up, from kBlockingPeers connections.
constexpr int kBlockingPeers = 2;
constexpr int kWorkThreads = telemetry::kWorkThreads;  // AgentEndpoint's default
// How long another peer's call may take while they block: generous for a
// loaded machine, far below what the blockade lasts.
constexpr auto kPromptly = 3s;

// A latch that blocks whoever waits until it is opened.
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each blockade: more blocking calls than the pool has threads, from two
// peers; meanwhile a third peer's collection and opt-in are answered
// promptly, again and again. Once the blockade lifts, every blocked call is
// answered, and the port updates (each to a new port) each made their own
// registration, one after another.
class BlockadeTest : public RegistrationStallTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlockadeTest, BlockedPeersHoldUpNobodyElse) {
  struct Blockade {
    const char* name;
    // Sets the blockade up; returns what lifts it.
    std::function<std::function<void()>()> start;
    const char* method;
    int calls_per_peer;
    int registrations;  // once lifted
  };
  const Blockade blockades[] = {
      {"telemetry server refuses: the registration waits to retry",
       [this]() -> std::function<void()> {
         silent_.CloseAll();  // its port now refuses
         auto latch = std::make_shared<Latch>();
         ep_->env().OnSleep([latch](std::chrono::nanoseconds) { latch->Wait(); });
         return [latch] { latch->Open(); };
       },
       "Handler.UpdateAgentConfig", kWorkThreads, kBlockingPeers* kWorkThreads},
      {"telemetry server never answers",
       [this]() -> std::function<void()> { return [this] { silent_.CloseAll(); }; },
       "Handler.UpdateAgentConfig", kWorkThreads, kBlockingPeers* kWorkThreads},
      {"opt-in flood on a slow disk: each write holds the writers' lock",
       [this]() -> std::function<void()> {
         auto slow = std::make_shared<std::atomic<bool>>(true);
         ep_->env().OnReplaceFile([slow](const std::string&) {
           if (*slow) std::this_thread::sleep_for(20ms);
         });
         return [slow] { *slow = false; };
       },
       "Handler.TelemetryOptInHandler", 150, 0},
  };
  const Blockade& b = blockades[GetParam()];
  SCOPED_TRACE(b.name);
  std::function<void()> lift = b.start();
  // Lifted on every way out, so that the endpoint can stop.
  struct Lifter {
    std::function<void()>& lift;
    ~Lifter() {
      if (lift) std::exchange(lift, nullptr)();
    }
  } lifter{lift};

  std::vector<std::unique_ptr<netrpc::TestClient>> blocking;
  for (int p = 0; p < kBlockingPeers; ++p) {
    auto c = netrpc::TestClient::Connect(ep_->port());
    ASSERT_TRUE(c.ok());
    blocking.push_back(std::move(*c));
    for (int i = 0; i < b.calls_per_peer; ++i) {
      const gob::Record arg = std::string(b.method) == "Handler.UpdateAgentConfig"
                                  ? PortArg(std::to_string(9000 + p * 1000 + i))
                                  : OptInArg(i % 2 ? "yes" : "no");
      ASSERT_TRUE(blocking.back()->SendCall(b.method, i, arg).ok());
      if (b.registrations > 0 && p == 0 && i == 0) {
        // The first update's registration is under way before the others
        // come, so that they all wait behind it.
        for (int w = 0; w < 1000 && registrations_ == 0; ++w) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(registrations_, 1);
      }
    }
  }
  auto other = netrpc::TestClient::Connect(ep_->port());
  ASSERT_TRUE(other.ok());
  for (uint64_t seq = 1; seq <= 6; seq += 2) {
    const auto start = std::chrono::steady_clock::now();
    auto collect = Call(**other, "Handler.GetTelemetryHandler", seq, CollectArg(seq));
    ASSERT_TRUE(collect.ok()) << collect.status().ToString();
    EXPECT_EQ(collect->reply.HttpRespCode, 200);
    auto opt_in = Call(**other, "Handler.TelemetryOptInHandler", seq + 1, OptInArg("yes"));
    ASSERT_TRUE(opt_in.ok()) << opt_in.status().ToString();
    EXPECT_EQ(opt_in->reply.HttpRespCode, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  }

  std::exchange(lift, nullptr)();
  for (auto& peer : blocking) {
    for (int i = 0; i < b.calls_per_peer; ++i) {
      gob::Record body(agent::RPCRespSchema());
      auto reply = peer->ReadReply(&body);
      ASSERT_TRUE(reply.ok()) << reply.status().ToString();
      EXPECT_EQ(reply->error, "");
    }
  }
  EXPECT_EQ(registrations_, b.registrations);
}

INSTANTIATE_TEST_SUITE_P(Blockades, BlockadeTest, ::testing::Range(0, 3));

TEST_F(RegistrationStallTest, PortUpdateWaitsWhileOtherCallsAreServed) {
  auto updater = netrpc::TestClient::Connect(ep_->port());
  ASSERT_TRUE(updater.ok());
  ASSERT_TRUE((*updater)->SendCall("Handler.UpdateAgentConfig", 1, PortArg("8001")).ok());
  // The registration has connected and waits for the server's TLS answer.
  for (int i = 0; i < 500 && silent_.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent_.accepted(), 1);

  // Other peers are served meanwhile. One asks for the port being
  // registered: no second registration, and its reply waits for the one
  // under way.
  auto other = netrpc::TestClient::Connect(ep_->port());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->SendCall("Handler.UpdateAgentConfig", 100, PortArg("8001")).ok());
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    auto opt_in = Call(**other, "Handler.TelemetryOptInHandler", seq, OptInArg("yes"));
    ASSERT_TRUE(opt_in.ok()) << opt_in.status().ToString();
    EXPECT_EQ(opt_in->reply.HttpRespCode, 200);
    auto collect = Call(**other, "Handler.GetTelemetryHandler", 200 + seq, CollectArg(seq));
    ASSERT_TRUE(collect.ok()) << collect.status().ToString();
    EXPECT_EQ(collect->reply.HttpRespCode, 200);
  }
  // And so is a later call on the waiting call's own connection: its reply
  // comes first.
  auto second = Call(**updater, "Handler.TelemetryOptInHandler", 2, OptInArg("no"));
  ASSERT_TRUE(second.ok()) << second.status().ToString();
  EXPECT_EQ(second->reply.HttpRespCode, 200);
  EXPECT_EQ(ep_->state().agent_port(), "8000");
  EXPECT_EQ(silent_.accepted(), 1);

  // The server goes away: the attempt fails, the retries are refused, and
  // both updates are answered (untouched reply) with the new port kept.
  silent_.CloseAll();
  for (auto* peer : {&*updater, &*other}) {
    gob::Record body(agent::RPCRespSchema());
    auto reply = (*peer)->ReadReply(&body);
    ASSERT_TRUE(reply.ok()) << reply.status().ToString();
    EXPECT_EQ(reply->seq, peer == &*updater ? 1u : 100u);
    EXPECT_EQ(reply->error, "");
    EXPECT_EQ(agent::RPCRespFromRecord(body).HttpRespCode, 0);
  }
  EXPECT_TRUE(registration_failed_);
  EXPECT_EQ(ep_->state().agent_port(), "8001");
  EXPECT_EQ(ep_->env().sleeps(), std::vector<std::chrono::nanoseconds>(4, 10s));
  const std::vector<std::string> log = ep_->LogMessages();
  EXPECT_THAT(log, Contains("agent config - {Asi:{AgtPort:8001}}"));
  EXPECT_THAT(log, Contains(HasSubstr(base::StrCat(
                       "Error sending request to CTS, URI: https://127.0.0.1:", silent_.port(),
                       "/api/v1/telemetry/register, err: Post"))));
}

// Port updates are handled one at a time in the order they came, and each
// whose port differs from the agent port registers with its own port: 9001
// from one peer, then 9002 and 9003 from another while the first
// registration is slowed (the telemetry server answers it 503 once and the
// retry waits) make three registrations, 9001, 9002 and 9003 in that
// order, each reply only once its own registration has ended; the agent
// port is the last one.
TEST_F(RegistrationStallTest, EveryPortUpdateRegistersItsPortInTheOrderTheyCame) {
  https::testing::TestServer server;
  ASSERT_TRUE(server.ok());
  https::testing::Answer unavailable;
  unavailable.status = 503;
  server.Script({unavailable, {}, {}, {}});
  ep_->state().set_telemetry_server_addr(server.NameAddr());
  auto latch = std::make_shared<Latch>();
  std::atomic<bool> retry_waits{false};
  ep_->env().OnSleep([latch, &retry_waits](std::chrono::nanoseconds) {
    retry_waits = true;
    latch->Wait();
  });
  struct Opener {
    std::shared_ptr<Latch> latch;
    ~Opener() { latch->Open(); }
  } open_at_end{latch};

  auto first = netrpc::TestClient::Connect(ep_->port());
  auto second = netrpc::TestClient::Connect(ep_->port());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE((*first)->SendCall("Handler.UpdateAgentConfig", 1, PortArg("9001")).ok());
  for (int i = 0; i < 1000 && !retry_waits; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(retry_waits) << "the first registration did not get its 503";
  ASSERT_TRUE((*second)->SendCall("Handler.UpdateAgentConfig", 2, PortArg("9002")).ok());
  ASSERT_TRUE((*second)->SendCall("Handler.UpdateAgentConfig", 3, PortArg("9003")).ok());
  EXPECT_TRUE(Registered().empty());
  latch->Open();

  // Each reply comes once its own registration has ended.
  auto expect_reply = [&](netrpc::TestClient& peer, uint64_t seq, const std::string& port) {
    gob::Record body(agent::RPCRespSchema());
    auto reply = peer.ReadReply(&body);
    ASSERT_TRUE(reply.ok()) << reply.status().ToString();
    EXPECT_EQ(reply->seq, seq);
    EXPECT_EQ(agent::RPCRespFromRecord(body).HttpRespCode, 0);
    EXPECT_THAT(Registered(), Contains(port));
  };
  expect_reply(**first, 1, "9001");
  expect_reply(**second, 2, "9002");
  expect_reply(**second, 3, "9003");
  EXPECT_EQ(Registered(), (std::vector<std::string>{"9001", "9002", "9003"}));
  EXPECT_EQ(ep_->state().agent_port(), "9003");
  std::vector<std::string> hosts;
  for (const https::testing::RecordedRequest& r : server.Requests()) {
    const size_t at = r.body.find("\"host\":\"");
    hosts.push_back(at == std::string::npos
                        ? r.body
                        : r.body.substr(at + 8, r.body.find('"', at + 8) - at - 8));
  }
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"agent.example.test:9001", "agent.example.test:9001",
                                      "agent.example.test:9002", "agent.example.test:9003"}));
  std::vector<std::string> updates;
  for (const std::string& line : ep_->LogMessages()) {
    if (line.starts_with("agent config - ")) updates.push_back(line);
  }
  EXPECT_THAT(updates, ::testing::ElementsAre("agent config - {Asi:{AgtPort:9001}}",
                                              "agent config - {Asi:{AgtPort:9002}}",
                                              "agent config - {Asi:{AgtPort:9003}}"));
}

}  // namespace
}  // namespace load
