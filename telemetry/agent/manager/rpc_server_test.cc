#include "telemetry/agent/manager/rpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/mutex.h"
#include "platform/base/str_util.h"
#include "platform/env/test_env.h"
#include "platform/netrpc/server.h"
#include "platform/netrpc/test_client.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/manager/test_util.h"
#include "telemetry/agent/records/record_schemas.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Exchanges recorded between Go's net/rpc client and server
// (tests/vectors/README.md).
std::string VectorDir() { return std::string(AGENT_SOURCE_DIR) + "/tests/vectors/gob/"; }

// One recorded file; a missing one fails the test that wanted it.
std::string Vector(const std::string& name) {
  const std::string path = VectorDir() + name;
  if (!std::filesystem::is_regular_file(path)) {
    ADD_FAILURE() << "cannot read the recorded exchange " << path;
    return "";
  }
  return env::ReadTestFile(path);
}

// The recorded document of collect_doc, as the manifest gives it (a JSON
// text; only the escapes it uses are decoded).
std::string RecordedDocument() {
  std::string manifest = Vector("manifest.jsonl");
  size_t line = manifest.find("{\"name\":\"collect_doc\"");
  size_t start = manifest.find("\"JsonBytes\":\"", line);
  if (line == std::string::npos || start == std::string::npos) return "";
  std::string out;
  for (size_t i = start + 13; i < manifest.size() && manifest[i] != '"'; ++i) {
    if (manifest[i] != '\\') {
      out += manifest[i];
      continue;
    }
    char e = manifest[++i];
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// Serves `Handler` with scripted bodies on a loopback port.
class RecordedServer {
 public:
  explicit RecordedServer(TestContext& t) : handler_(t.ctx, methods_) {
    netrpc::ServerOptions options;
    options.address = "127.0.0.1";
    server_ = std::make_unique<netrpc::Server>(std::move(options));
    EXPECT_TRUE(server_->Register(handler_.Service()).ok());
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~RecordedServer() {
    server_->Shutdown();
    thread_.join();
  }
  ScriptedMethods& methods() { return methods_; }
  uint16_t port() const { return server_->port(); }

 private:
  ScriptedMethods methods_;
  Handler handler_;
  std::unique_ptr<netrpc::Server> server_;
  std::thread thread_;
};

struct Exchange {
  const char* name;
  std::vector<std::pair<const char*, MethodOutcome>> replies;
  std::vector<std::string> calls;  // what the bodies saw
  // Where the peer waited for the first reply before sending on (0: it did
  // not), in the client's and the server's bytes.
  size_t c2s_split = 0;
  size_t s2c_split = 0;
};

// Plays a recorded client stream against the server and returns the
// server's bytes.
std::string Replay(uint16_t port, const Exchange& x) {
  std::string connect_request = Vector("connect_request.bin");
  std::string connect_response = Vector("connect_response.bin");
  std::string c2s = Vector(std::string(x.name) + ".c2s.bin");
  base::Result<std::unique_ptr<netrpc::TestClient>> client = netrpc::TestClient::Open(port);
  if (!client.ok()) return "open failed: " + client.status().ToString();
  netrpc::TestClient& c = **client;
  std::string received;
  if (!c.Send(connect_request).ok()) return "send failed";
  base::Result<std::string> answer = c.ReadExactly(connect_response.size());
  if (!answer.ok() || *answer != connect_response) return "bad CONNECT answer";
  if (x.c2s_split > 0) {
    if (!c.Send(std::string_view(c2s).substr(0, x.c2s_split)).ok()) return "send failed";
    base::Result<std::string> first = c.ReadExactly(x.s2c_split);
    if (!first.ok()) return "first reply: " + first.status().ToString();
    received = *first;
  }
  if (!c.Send(std::string_view(c2s).substr(x.c2s_split)).ok()) return "send failed";
  c.CloseSend();
  base::Result<std::string> rest = c.ReadToEnd();
  if (!rest.ok()) return "read failed: " + rest.status().ToString();
  return received + *rest;
}

TEST(RecordedExchangeTest, ServerBytesMatchTheRecordedPeerServer) {
  const std::string document = RecordedDocument();
  ASSERT_EQ(document.size(), 304u);
  auto untouched = [] { return MethodOutcome(); };
  // In the order they were recorded against one server process: its type
  // numbering depends on what it sent before.
  Exchange exchanges[] = {
      {"collect_doc", {{"GetTelemetryHandler", Success(document)}}, {"GetTelemetryHandler 1"}},
      {"collect_empty", {{"GetTelemetryHandler", Success()}}, {"GetTelemetryHandler 1"}},
      {"collect_error",
       {{"GetTelemetryHandler", CallError("open data/: no such file or directory")}},
       {"GetTelemetryHandler 1"}},
      {"optin_ok", {{"TelemetryOptInHandler", Success()}}, {"TelemetryOptInHandler yes"}},
      {"optin_fail",
       {{"TelemetryOptInHandler",
         HandledFailure(ErrOpeningTelConf, "Error while reading the telemetry conf file")}},
       {"TelemetryOptInHandler yes"}},
      {"port_update", {{"UpdateAgentConfig", untouched()}}, {"UpdateAgentConfig 8001"}},
      {"unknown_method", {{"UpdateAgentConfig", untouched()}}, {"UpdateAgentConfig 8001"}},
      {"illformed", {}, {}},
      {"badservice", {}, {}},
      {"two_calls",
       {{"TelemetryOptInHandler", Success()}, {"TelemetryOptInHandler", Success()}},
       {"TelemetryOptInHandler yes", "TelemetryOptInHandler yes"},
       0x81,
       0xda},
  };
  TestContext t;
  RecordedServer server(t);
  std::vector<std::string> expected_calls;
  for (Exchange& x : exchanges) {
    SCOPED_TRACE(x.name);
    for (auto& [method, outcome] : x.replies) server.methods().Script(method, std::move(outcome));
    std::string got = Replay(server.port(), x);
    std::string want = Vector(std::string(x.name) + ".s2c.bin");
    EXPECT_EQ(Hex(got), Hex(want));
    expected_calls.insert(expected_calls.end(), x.calls.begin(), x.calls.end());
    EXPECT_EQ(server.methods().calls(), expected_calls);
  }

  // A server whose first reply is an error numbers its types differently.
  RecordedServer fresh(t);
  Exchange x{"unknown_method_fresh_server", {}, {"UpdateAgentConfig 8001"}};
  fresh.methods().Script("UpdateAgentConfig", untouched());
  EXPECT_EQ(Hex(Replay(fresh.port(), x)), Hex(Vector("unknown_method_fresh_server.s2c.bin")));
  EXPECT_EQ(fresh.methods().calls(), x.calls);
}

// ------------------------------------------------------------ the Handler

// Bodies that each write one log line naming their method.
class LoggingMethods : public HandlerMethods {
 public:
  explicit LoggingMethods(const telemetry::Context& ctx) : ctx_(ctx) {}
  MethodOutcome GetTelemetryHandler(const GetHealthReq& req) override {
    ctx_.Log(base::StrCat("collect ", req.RunID));
    return MethodOutcome();
  }
  MethodOutcome TelemetryOptInHandler(const OptInReq& req) override {
    ctx_.Log("opt-in " + req.OptInInfo);
    return Success();
  }
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) override {
    ctx_.Log("port " + req.Asi.AgtPort);
    return MethodOutcome();
  }

 private:
  const telemetry::Context& ctx_;
};

// Every method re-opens the log before its body runs: the log open since
// start-up may have been moved away (or deleted), and the body's lines must
// land in the file now at the log's path.
TEST(HandlerTest, EveryMethodReopensTheLogBeforeItsBody) {
  struct Case {
    const char* method;
    std::function<void(Handler&)> call;
    const char* line;
  };
  const Case cases[] = {
      {"GetTelemetryHandler", [](Handler& h) { h.GetTelemetryHandler(GetHealthReq{7}); },
       "collect 7"},
      {"TelemetryOptInHandler", [](Handler& h) { h.TelemetryOptInHandler(OptInReq{"yes"}); },
       "opt-in yes"},
      {"UpdateAgentConfig",
       [](Handler& h) { h.UpdateAgentConfig(AgtPelInfo{AgtSpecInfo{"8001"}}); }, "port 8001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    TestContext t;
    const std::string moved = t.paths.log_file + ".1";
    base::Result<base::UniqueFd> fd = t.env.OpenForAppend(t.paths.log_file, 0600);
    ASSERT_TRUE(fd.ok());
    t.log.SetDestination(std::move(*fd));
    std::filesystem::rename(t.paths.log_file, moved);
    LoggingMethods methods(t.ctx);
    Handler handler(t.ctx, methods);

    c.call(handler);

    EXPECT_EQ(env::ReadTestFile(t.paths.log_file),
              base::StrCat("2024/03/01 12:00:00 ", c.line, "\n"));
    EXPECT_EQ(env::ReadTestFile(moved), "");
    // Made by the call, with the mode the agent gives its log.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(std::filesystem::status(t.paths.log_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0666 & ~mask));
  }
}

// Every call opens the log anew, wherever the old handle points: a
// copy-and-truncate rotation goes on at the file's new end, and a log
// renamed, deleted or replaced is made anew at its path.
TEST(HandlerTest, LogIsOpenedAnewAtEveryCall) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log)> meanwhile;
    const char* at_path;  // the log file's messages afterwards
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) {}, "before|opt-in yes|"},
      {"copied and truncated",
       [](const std::string& log) {
         std::filesystem::copy_file(log, log + ".1");
         std::filesystem::resize_file(log, 0);
       },
       "opt-in yes|"},
      {"renamed", [](const std::string& log) { std::filesystem::rename(log, log + ".1"); },
       "opt-in yes|"},
      {"deleted", [](const std::string& log) { std::filesystem::remove(log); }, "opt-in yes|"},
      {"replaced by another file",
       [](const std::string& log) {
         env::WriteTestFile(log + ".new", "");
         std::filesystem::rename(log + ".new", log);
       },
       "opt-in yes|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext t;
    base::Result<base::UniqueFd> fd = t.env.OpenForAppend(t.paths.log_file, 0600);
    ASSERT_TRUE(fd.ok());
    t.log.SetDestination(std::move(*fd));
    t.ctx.Log("before");
    LoggingMethods methods(t.ctx);
    Handler handler(t.ctx, methods);
    c.meanwhile(t.paths.log_file);

    handler.TelemetryOptInHandler(OptInReq{"yes"});
    handler.TelemetryOptInHandler(OptInReq{"yes"});

    EXPECT_EQ(t.env.opened_for_append().size(), 3u);
    // The calls' lines are in the file now at the path (appended: no hole
    // where the truncated text was), and only there.
    std::string messages;
    for (const std::string& m : t.LogMessages()) messages += m + "|";
    EXPECT_EQ(messages, std::string(c.at_path) + "opt-in yes|");
    EXPECT_EQ(env::ReadTestFile(t.paths.log_file).find('\0'), std::string::npos);
    if (std::filesystem::exists(t.paths.log_file + ".1")) {
      EXPECT_EQ(env::ReadTestFile(t.paths.log_file + ".1"), "2024/03/01 12:00:00 before\n");
    }
  }
}

// A log that cannot be opened (its folder gone, or a path that names
// something no file can be opened on) is reported on standard error once
// per call, and the calls answer as ever; their lines are dropped until a
// call opens the log again.
TEST(HandlerTest, UnopenableLogIsReportedOnStandardErrorAtEveryCall) {
  struct Case {
    const char* name;
    std::string log;  // below the test's root
    std::string reason;
  } cases[] = {
      {"folder missing", "/missing/agent.log", "no such file or directory"},
      {"a folder where the file should be", "/agent.log", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext t;
    t.paths.log_file = t.root + c.log;
    t.ctx.paths = t.paths;
    if (c.reason == "is a directory") std::filesystem::create_directory(t.paths.log_file);
    LoggingMethods methods(t.ctx);
    Handler handler(t.ctx, methods);

    ::testing::internal::CaptureStderr();
    for (const char* opt_in : {"yes", "no"}) {
      const MethodOutcome outcome = handler.TelemetryOptInHandler(OptInReq{opt_in});
      EXPECT_EQ(outcome.reply.HttpRespCode, 200);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "Failed to open log file. open " + t.paths.log_file + ": " + c.reason + "\n";
    EXPECT_EQ(err, line + line);

    // The log can be opened again: the next call's line reaches it, the
    // failed calls' lines are gone.
    std::filesystem::remove(t.paths.log_file);
    std::filesystem::create_directories(std::filesystem::path(t.paths.log_file).parent_path());
    handler.TelemetryOptInHandler(OptInReq{"maybe"});
    EXPECT_EQ(env::ReadTestFile(t.paths.log_file), "2024/03/01 12:00:00 opt-in maybe\n");
  }
}

TEST(HandlerTest, ServiceListsTheThreeMethodsWithTheirRecords) {
  TestContext t;
  ScriptedMethods methods;
  Handler handler(t.ctx, methods);
  netrpc::Server server;
  ASSERT_TRUE(server.Register(handler.Service()).ok());
  std::vector<std::string> listed;
  for (const netrpc::ServiceStats& s : server.Stats()) {
    for (const netrpc::MethodStats& m : s.methods) {
      listed.push_back(base::StrCat(s.name, ".", m.name, "(", m.arg_type, ", ", m.reply_type, ")"));
    }
  }
  EXPECT_THAT(listed, ElementsAre("Handler.GetTelemetryHandler(GetHealthReq, RPCResp)",
                                  "Handler.TelemetryOptInHandler(OptInReq, RPCResp)",
                                  "Handler.UpdateAgentConfig(AgtPelInfo, RPCResp)"));
}

// ---------------------------------------------------------- ServeRpcEndpoint

class ServeRpcEndpointTest : public ::testing::Test {
 protected:
  ServeRpcEndpointTest() {
    base::Result<base::UniqueFd> fd = t_.env.OpenForAppend(t_.paths.log_file, 0600);
    EXPECT_TRUE(fd.ok());
    t_.log.SetDestination(std::move(*fd));
  }
  ~ServeRpcEndpointTest() override { Stop(); }

  static RpcServerOptions OnPort(uint16_t port) {
    RpcServerOptions options;
    options.port = port;
    return options;
  }

  // Listens (retrying as the agent does), then serves on a thread of its
  // own; the port, or 0.
  uint16_t Run(RpcServerOptions options) {
    options.address = "127.0.0.1";
    endpoint_ = std::make_unique<RpcEndpoint>(t_.ctx, methods_, options);
    const uint16_t port = endpoint_->Listen();
    if (port != 0) thread_ = std::thread([this] { endpoint_->Serve(); });
    return port;
  }
  void Stop() {
    if (endpoint_) endpoint_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> LogLines() { return t_.LogMessages(); }

  TestContext t_;
  ScriptedMethods methods_;
  std::unique_ptr<RpcEndpoint> endpoint_;
  std::thread thread_;
};

TEST_F(ServeRpcEndpointTest, ServesHandlerWithTheGivenBodies) {
  methods_.Script("UpdateAgentConfig", CallError("port refused"));
  const uint16_t port = Run(OnPort(0));
  ASSERT_NE(port, 0);
  base::Result<std::unique_ptr<netrpc::TestClient>> c = netrpc::TestClient::Connect(port);
  ASSERT_TRUE(c.ok());
  gob::Record arg(AgtPelInfoSchema());
  arg.MutableStruct("Asi")->SetString("AgtPort", "8001");
  ASSERT_TRUE((*c)->SendCall("Handler.UpdateAgentConfig", 4, arg).ok());
  base::Result<netrpc::TestClient::ReplyHeader> reply = (*c)->ReadReply(nullptr);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->seq, 4u);
  EXPECT_EQ(reply->error, "port refused");
  EXPECT_THAT(methods_.calls(), ElementsAre("UpdateAgentConfig 8001"));

  Stop();
  EXPECT_EQ(LogLines()[0], base::StrCat("Starting RPC server in port no ", port));
}

// A body that waits holds only its own thread: other calls on its
// connection are answered meanwhile, and the held ones with what they
// return once let go. Port updates run one at a time, in the order they
// came: the second begins only once the first has answered.
TEST_F(ServeRpcEndpointTest, ABodyThatWaitsHoldsOnlyItsCall) {
  methods_.Hold("UpdateAgentConfig");
  methods_.Hold("UpdateAgentConfig");
  methods_.Hold("GetTelemetryHandler");
  methods_.Script("TelemetryOptInHandler", Success());
  const uint16_t port = Run(OnPort(0));
  ASSERT_NE(port, 0);
  base::Result<std::unique_ptr<netrpc::TestClient>> c = netrpc::TestClient::Connect(port);
  ASSERT_TRUE(c.ok());
  gob::Record arg(AgtPelInfoSchema());
  arg.MutableStruct("Asi")->SetString("AgtPort", "8001");
  ASSERT_TRUE((*c)->SendCall("Handler.UpdateAgentConfig", 1, arg).ok());
  ASSERT_TRUE((*c)->SendCall("Handler.UpdateAgentConfig", 2, arg).ok());
  ASSERT_TRUE(
      (*c)->SendCall("Handler.GetTelemetryHandler", 3, gob::Record(GetHealthReqSchema())).ok());
  gob::Record opt_in(OptInReqSchema());
  opt_in.SetString("OptInInfo", "yes");
  ASSERT_TRUE((*c)->SendCall("Handler.TelemetryOptInHandler", 4, opt_in).ok());
  gob::Record body(RPCRespSchema());
  auto next = [&]() -> std::string {
    base::Result<netrpc::TestClient::ReplyHeader> reply = (*c)->ReadReply(&body);
    if (!reply.ok()) return "read failed: " + reply.status().ToString();
    return base::StrCat(reply->seq, " ",
                        reply->error.empty() ? RPCRespFromRecord(body).HttpErrorMessage +
                                                   RPCRespFromRecord(body).JsonBytes
                                             : "error: " + reply->error);
  };
  EXPECT_EQ(next(), "4 ");
  // The first port update and the collection wait; the second update has
  // not begun.
  ASSERT_TRUE(methods_.WaitHeld(2));
  EXPECT_EQ(methods_.calls().size(), 3u);
  ASSERT_TRUE(methods_.Release("GetTelemetryHandler", Success("{}")));
  EXPECT_EQ(next(), "3 {}");
  ASSERT_TRUE(methods_.Release("UpdateAgentConfig", HandledFailure(ErrOpeningTelConf, "later")));
  EXPECT_EQ(next(), "1 later");
  ASSERT_TRUE(methods_.WaitHeld(1));
  ASSERT_TRUE(methods_.Release("UpdateAgentConfig", Success()));
  EXPECT_EQ(next(), "2 ");
}

// The test seam with a log file system that hangs: the first re-open of
// the log waits until the test lets it go.
class HungLogEnv : public env::TestEnv {
 public:
  explicit HungLogEnv(std::string log) : log_(std::move(log)) {}

  base::Result<base::UniqueFd> OpenForAppend(const std::string& path, mode_t mode) override {
    Hang(path);
    return TestEnv::OpenForAppend(path, mode);
  }

  // Waits (at most 10 s) until a re-open hangs.
  bool WaitHung() {
    base::MutexLock l(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!hung_) {
      if (!cv_.WaitUntil(l, deadline)) return false;
    }
    return true;
  }
  void Release() {
    base::MutexLock l(&mu_);
    released_ = true;
    cv_.NotifyAll();
  }

 private:
  void Hang(const std::string& path) {
    if (path != log_) return;
    base::MutexLock l(&mu_);
    if (hung_) return;  // only the first
    hung_ = true;
    cv_.NotifyAll();
    while (!released_) cv_.Wait(l);
  }

  const std::string log_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool hung_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

// A call whose log re-open hangs (the log's file system stopped answering)
// holds up no other call: another connection's call is answered meanwhile,
// and the hung one once its re-open returns.
TEST_F(ServeRpcEndpointTest, ACallWhoseLogReopenHangsHoldsUpNoOtherCall) {
  HungLogEnv hung(t_.paths.log_file);
  telemetry::Context ctx = t_.ctx;
  ctx.env = &hung;
  methods_.Script("TelemetryOptInHandler", Success());
  methods_.Script("TelemetryOptInHandler", HandledFailure(ErrOpeningTelConf, "second"));
  RpcServerOptions options = OnPort(0);
  options.address = "127.0.0.1";
  RpcEndpoint endpoint(ctx, methods_, options);
  const uint16_t port = endpoint.Listen();
  ASSERT_NE(port, 0);
  std::thread serving([&] { endpoint.Serve(); });
  struct Stopper {
    RpcEndpoint& endpoint;
    HungLogEnv& hung;
    std::thread& serving;
    ~Stopper() {
      hung.Release();
      endpoint.Stop();
      serving.join();
    }
  } stop_at_end{endpoint, hung, serving};

  auto first = netrpc::TestClient::Connect(port);
  auto second = netrpc::TestClient::Connect(port);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  gob::Record opt_in(OptInReqSchema());
  opt_in.SetString("OptInInfo", "yes");
  ASSERT_TRUE((*first)->SendCall("Handler.TelemetryOptInHandler", 1, opt_in).ok());
  ASSERT_TRUE(hung.WaitHung());
  opt_in.SetString("OptInInfo", "no");
  ASSERT_TRUE((*second)->SendCall("Handler.TelemetryOptInHandler", 2, opt_in).ok());
  gob::Record body(RPCRespSchema());
  base::Result<netrpc::TestClient::ReplyHeader> reply = (*second)->ReadReply(&body);
  ASSERT_TRUE(reply.ok()) << reply.status().ToString();
  EXPECT_EQ(reply->seq, 2u);
  EXPECT_EQ(RPCRespFromRecord(body).HttpRespCode, 200);
  // The hung call's body has not run yet.
  EXPECT_THAT(methods_.calls(), ElementsAre("TelemetryOptInHandler no"));

  hung.Release();
  reply = (*first)->ReadReply(&body);
  ASSERT_TRUE(reply.ok()) << reply.status().ToString();
  EXPECT_EQ(reply->seq, 1u);
  EXPECT_EQ(RPCRespFromRecord(body).HttpErrorMessage, "second");
  EXPECT_THAT(methods_.calls(),
              ElementsAre("TelemetryOptInHandler no", "TelemetryOptInHandler yes"));
}

// With the agent's own delivery settings, a peer that has the reply in its
// kernel and resets a while later, unread, has not had it: the collection's
// files must stay.
TEST_F(ServeRpcEndpointTest, ReplyResetUnreadAfterAWhileIsNotDelivered) {
  std::mutex mu;
  std::vector<std::string> events;
  MethodOutcome collected = Success("{}");
  collected.delivery = {[&] {
                          std::lock_guard l(mu);
                          events.push_back("delivered");
                        },
                        [&] {
                          std::lock_guard l(mu);
                          events.push_back("not delivered");
                        }};
  methods_.Script("GetTelemetryHandler", std::move(collected));
  const uint16_t port = Run(OnPort(0));
  ASSERT_NE(port, 0);
  base::Result<std::unique_ptr<netrpc::TestClient>> c = netrpc::TestClient::Connect(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      (*c)->SendCall("Handler.GetTelemetryHandler", 1, gob::Record(GetHealthReqSchema())).ok());
  std::this_thread::sleep_for(500ms);
  (*c)->Reset();
  auto seen = [&] {
    std::lock_guard l(mu);
    return events;
  };
  for (int i = 0; i < 500 && seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(seen(), ElementsAre("not delivered"));
}

// The waits the agent's endpoint applies unless told otherwise (main tells
// it nothing): a delivered reply is confirmed by a peer's silence after 10 s
// (the operator tool hands its document over within that), and output
// stalled for 5 minutes ends its connection.
TEST(EndpointServerOptionsTest, TheAgentsWaitsAreTheShippedOnes) {
  TestContext t;
  const netrpc::ServerOptions options = EndpointServerOptions(t.ctx, RpcServerOptions());
  EXPECT_EQ(options.delivery_confirm_wait, 10s);
  EXPECT_EQ(options.output_progress_limit, 5min);
  EXPECT_EQ(options.port, 65302);
}

TEST_F(ServeRpcEndpointTest, KeepsTryingWhileThePortIsHeld) {
  // Another listener holds a port.
  base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  // It lets go during the 130th wait, after more than ten minutes.
  const int kWaits = telemetry::kRpcListenReminderEvery + 10;
  t_.env.OnSleep([&](std::chrono::nanoseconds) {
    if (t_.env.sleeps().size() == static_cast<size_t>(kWaits)) holder.Reset();
  });

  EXPECT_EQ(Run(OnPort(port)), port);
  EXPECT_EQ(t_.env.sleeps(), std::vector<std::chrono::nanoseconds>(
                                 kWaits, std::chrono::nanoseconds(telemetry::kRpcListenRetryWait)));
  // The reason at the first failure and once more after ten minutes, not
  // at every attempt.
  const std::string reason =
      base::StrCat("Cannot listen on TCP port ", port, ": listen tcp 127.0.0.1:", port,
                   ": bind: address already in use");
  const std::string retrying =
      "; trying again every 5 seconds, the RPC interface is closed until then";
  EXPECT_THAT(LogLines(),
              ElementsAre(base::StrCat("not abole to open port : ", port), reason + retrying,
                          base::StrCat("not abole to open port : ", port),
                          base::StrCat(reason, " (", telemetry::kRpcListenReminderEvery + 1,
                                       " attempts so far)", retrying),
                          base::StrCat("Port ", port, " opened after ", kWaits, " failed attempts"),
                          base::StrCat("Starting RPC server in port no ", port)));
}

TEST_F(ServeRpcEndpointTest, StopEndsItBeforeItListens) {
  RpcEndpoint endpoint(t_.ctx, methods_, OnPort(0));
  endpoint.Stop();
  EXPECT_EQ(endpoint.Listen(), 0);
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace agent
