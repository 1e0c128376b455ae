// Who waits for whom on the agent's RPC endpoint (in process, real method
// bodies): the event loop waits for nobody. A collection's document waits
// for the pool to generate it while every place its generation may take on
// the pool is held by other work; meanwhile the loop serves other
// connections, and the document completes once that work is let go. The
// test checks the order of these events, not their times.
#include <poll.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "tests/load/load_util.h"

namespace load {
namespace {

using ::testing::ElementsAre;

// Events in the order they happened, from any thread.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Work that holds a place on the pool until it is let go.
class Holders {
 public:
  void Hold() {
    std::unique_lock l(mu_);
    ++holding_;
    cv_.notify_all();
    cv_.wait(l, [this] { return released_; });
  }
  bool WaitHolding(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return holding_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

TEST(WhoWaitsTest, TheLoopServesOthersWhileADocumentWaitsForThePool) {
  AgentEndpoint ep;
  ASSERT_NE(ep.port(), 0);
  // A document of well over 8 MiB: generated on the pool, ahead of the
  // connection.
  constexpr int kFiles = 8;
  const std::string pad(1600 * 1024, 'p');
  for (int i = 0; i < kFiles; ++i) {
    env::WriteTestFile(ep.paths().data_dir + base::StrCat("big", i, ".json"),
                       base::StrCat(R"({"UMXService":"big)", i, R"(","timestamp":)", i,
                                    R"(,"pad":")", pad, R"("})"));
  }
  // Other work takes every place the collections' work has on the pool.
  Holders holders;
  struct Releaser {
    Holders& holders;
    ~Releaser() { holders.Release(); }
  } release_at_end{holders};
  const std::shared_ptr<tasks::Queue>& work = ep.methods().collector().work();
  ASSERT_NE(work, nullptr);
  for (int i = 0; i < agent::Collector::kParallelWork; ++i) {
    ASSERT_TRUE(work->Submit([&holders] { holders.Hold(); }));
  }
  ASSERT_TRUE(holders.WaitHolding(agent::Collector::kParallelWork));

  // The collection: its reply's head goes out; its document waits.
  auto collector = netrpc::TestClient::Connect(ep.port());
  ASSERT_TRUE(collector.ok());
  gob::Limits limits;
  limits.max_message_bytes = 64 << 20;
  (*collector)->SetLimits(limits);
  ASSERT_TRUE((*collector)->SendCall("Handler.GetTelemetryHandler", 1, CollectArg(1)).ok());
  pollfd p{(*collector)->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no reply began";
  Events events;
  std::string document;
  std::thread reader([&] {
    gob::Record body(agent::RPCRespSchema());
    base::Result<netrpc::TestClient::ReplyHeader> reply = (*collector)->ReadReply(&body);
    if (reply.ok()) document = agent::RPCRespFromRecord(body).JsonBytes;
    events.Add(reply.ok() ? "document complete" : "reply failed: " + reply.status().ToString());
  });

  // Meanwhile another connection's call is answered and a page is served.
  auto other = netrpc::TestClient::Connect(ep.port());
  ASSERT_TRUE(other.ok());
  base::Result<CallOutcome> port = Call(**other, "Handler.UpdateAgentConfig", 7, PortArg("8000"));
  ASSERT_TRUE(port.ok()) << port.status().ToString();
  events.Add("call answered");
  base::Result<std::unique_ptr<netrpc::TestClient>> page = netrpc::TestClient::Open(ep.port());
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE((*page)->Send("GET /metrics HTTP/1.0\n\n").ok());
  base::Result<std::string> answer = (*page)->ReadToEnd();
  ASSERT_TRUE(answer.ok()) << answer.status().ToString();
  EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  events.Add("page served");

  events.Add("work released");
  holders.Release();
  reader.join();
  EXPECT_THAT(events.all(),
              ElementsAre("call answered", "page served", "work released", "document complete"));
  EXPECT_GT(document.size(), size_t{8} << 20);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_NE(document.find(base::StrCat("\"UMXService\": \"big", i, "\"")), std::string::npos)
        << i;
  }
  EXPECT_TRUE(document.ends_with("\n    ]\n}"));
}

}  // namespace
}  // namespace load
