// The endpoint against the peers' own client: the Go net/rpc client in
// tests/goclient, built from source by the build.

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "platform/netrpc/server.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/manager/test_util.h"
#include "telemetry/agent/records/record_schemas.h"
#include "tests/e2e/e2e_util.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGoClient = GOCLIENT;  // empty when Go is missing

// How long one run of the peer may take. Every run here is a handful of
// calls on loopback and ends well within a second; a server that stops
// answering leaves the peer waiting for ever, so it is killed at this point
// and the test fails with what the peer printed.
constexpr auto kPeerLimit = 10s;

// Fixed bodies; the agent port call records its argument, a collection with
// RunID 13 fails.
class FixedMethods : public HandlerMethods {
 public:
  MethodOutcome GetTelemetryHandler(const GetHealthReq& req) override {
    if (req.RunID == 13) return CallError("open data/: no such file or directory");
    return Success("{\"doc\":1}");
  }
  MethodOutcome TelemetryOptInHandler(const OptInReq&) override {
    return HandledFailure(ErrOpeningTelConf, "Error while reading the telemetry conf file");
  }
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) override {
    std::lock_guard l(mu_);
    ports_.push_back(req.Asi.AgtPort);
    return MethodOutcome();
  }
  std::vector<std::string> ports() {
    std::lock_guard l(mu_);
    return ports_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ports_;
};

class GoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::string(kGoClient), "")
        << "no Go toolchain when the build was configured, so the Go peer (tests/goclient) "
           "was not built: install golang-go and configure again";
    ASSERT_EQ(::access(kGoClient, X_OK), 0) << "the Go peer " << kGoClient << " is not built";
    netrpc::ServerOptions options;
    options.address = "127.0.0.1";
    options.clock = [this] { return t_.env.Now(); };
    // The pipelining check's Fast reply counts as delivered once the peer,
    // which then waits for Slow's reply, has had it this long.
    options.delivery_confirm_wait = 200ms;
    server_ = std::make_unique<netrpc::Server>(std::move(options));
    netrpc::Service service = handler_.Service();
    // Two more methods for the pipelining check: Slow answers only after
    // Fast's reply has been delivered.
    service.methods.push_back(
        {"Slow", &OptInReqSchema(), &RPCRespSchema(), [this](netrpc::Call* c) {
           std::unique_lock l(mu_);
           cv_.wait_for(l, 10s, [this] { return fast_sent_; });
           MethodOutcome o = Success();
           o.reply.HttpErrorMessage = "slow";
           return Deliver(std::move(o), c);
         }});
    service.methods.push_back(
        {"Fast", &OptInReqSchema(), &RPCRespSchema(), [this](netrpc::Call* c) {
           MethodOutcome o = Success();
           o.reply.HttpErrorMessage = "fast";
           o.delivery.delivered = [this] {
             std::lock_guard l(mu_);
             fast_sent_ = true;
             cv_.notify_all();
           };
           return Deliver(std::move(o), c);
         }});
    ASSERT_TRUE(server_->Register(std::move(service)).ok());
    ASSERT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // Runs the peer with `args` and returns its standard output; a failing
  // or hanging peer fails the test. After one run hung, the test's further
  // runs are not started: each would only wait out its time limit again.
  std::string Peer(const std::vector<std::string>& args) {
    if (peer_hung_) {
      ADD_FAILURE() << "not run: an earlier run of the peer hung";
      return "";
    }
    std::vector<std::string> argv{kGoClient, base::StrCat("127.0.0.1:", server_->port())};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::Finished run = e2e::RunToEnd(argv, t_.root, "goclient", kPeerLimit);
    peer_hung_ = run.status < 0;
    EXPECT_EQ(run.status, 0) << (peer_hung_ ? "killed after the time limit; " : "")
                             << "the peer's output:\n"
                             << run.out << run.err;
    return run.out;
  }

  TestContext t_;
  FixedMethods methods_;
  Handler handler_{t_.ctx, methods_};
  std::unique_ptr<netrpc::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fast_sent_ = false;
  bool peer_hung_ = false;
};

TEST_F(GoClientTest, CallsOfEachKind) {
  EXPECT_EQ(Peer({"each"}),
            "Handler.GetTelemetryHandler error=\"\" Err=false Code=\"\" Message=\"\" RespCode=200 "
            "Json=\"{\\\"doc\\\":1}\"\n"
            "Handler.TelemetryOptInHandler error=\"\" Err=true Code=\"ErrOpeningTelConf\" "
            "Message=\"Error while reading the telemetry conf file\" RespCode=500 Json=\"\"\n"
            "Handler.UpdateAgentConfig error=\"\" Err=false Code=\"\" Message=\"\" RespCode=0 "
            "Json=\"\"\n");
  EXPECT_THAT(methods_.ports(), ::testing::ElementsAre("8001"));
  // A failing call: only the error text arrives.
  EXPECT_EQ(Peer({"call", "Handler.GetTelemetryHandler", "health", "13"}),
            "Handler.GetTelemetryHandler error=\"open data/: no such file or directory\" "
            "Err=false Code=\"\" Message=\"\" RespCode=0 Json=\"\"\n");
}

TEST_F(GoClientTest, UnknownMethodThenGoodCallOnOneConnection) {
  EXPECT_EQ(Peer({"unknown"}),
            "Handler.NoSuchMethod error=\"rpc: can't find method Handler.NoSuchMethod\" "
            "Err=false Code=\"\" Message=\"\" RespCode=0 Json=\"\"\n"
            "Handler.UpdateAgentConfig error=\"\" Err=false Code=\"\" Message=\"\" RespCode=0 "
            "Json=\"\"\n");
  EXPECT_EQ(Peer({"call", "NoSuchService.GetTelemetryHandler", "health", "1"}),
            "NoSuchService.GetTelemetryHandler error=\"rpc: can't find service "
            "NoSuchService.GetTelemetryHandler\" Err=false Code=\"\" Message=\"\" RespCode=0 "
            "Json=\"\"\n");
}

TEST_F(GoClientTest, PipelinedCallsAreAnsweredInCompletionOrder) {
  EXPECT_EQ(Peer({"pipelined"}),
            "Handler.Fast error=\"\" Err=false Code=\"\" Message=\"fast\" RespCode=200 Json=\"\"\n"
            "Handler.Slow error=\"\" Err=false Code=\"\" Message=\"slow\" RespCode=200 Json=\"\"\n"
            "order=Handler.Fast,Handler.Slow\n");
}

TEST_F(GoClientTest, DebugPageCountsCalls) {
  Peer({"each"});
  Peer({"unknown"});
  Peer({"pipelined"});
  EXPECT_EQ(Peer({"debug"}),
            "status=200 type=\"text/html; charset=utf-8\"\n"
            "title=Services\n"
            "service=Handler\n"
            "columns=Method,Calls\n"
            "row=Fast(OptInReq, *RPCResp) calls=1\n"
            "row=GetTelemetryHandler(GetHealthReq, *RPCResp) calls=1\n"
            "row=Slow(OptInReq, *RPCResp) calls=1\n"
            "row=TelemetryOptInHandler(OptInReq, *RPCResp) calls=1\n"
            "row=UpdateAgentConfig(AgtPelInfo, *RPCResp) calls=2\n");
}

TEST_F(GoClientTest, PlainGetOnTheRpcPathIsRefused) {
  EXPECT_EQ(Peer({"get405"}),
            "status=405 type=\"text/plain; charset=utf-8\" nosniff=\"nosniff\" "
            "body=\"405 must CONNECT\\n\"\n");
}

}  // namespace
}  // namespace agent
