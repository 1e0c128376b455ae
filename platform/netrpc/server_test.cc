#include "platform/netrpc/server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/str_util.h"
#include "platform/netrpc/http_request.h"
#include "platform/netrpc/test_client.h"

namespace netrpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

const gob::StructSchema kText{"Text", {{"Value", gob::Kind::kString}}};
const gob::StructSchema kEchoReply{"EchoReply",
                                   {{"Value", gob::Kind::kString}, {"Count", gob::Kind::kInt}}};
// The argument with the wrong kind for Value.
const gob::StructSchema kNumber{"Text", {{"Value", gob::Kind::kInt}}};

// A latch a test opens; waiting gives up after a while so that a broken
// server fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `done` until it holds; gives up after 10 s.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The TCP state of a socket (TCP_ESTABLISHED, ...).
int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// Bytes a socket has received and not read yet.
size_t UnreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCINQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Records what happened to replies, in order.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until `n` events are there; returns them all.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<Server>(std::move(options));
    ASSERT_TRUE(server_->Register(TestService()).ok());
    // A page whose making waits for the gate.
    server_->AddPage("/slow", Page{"text/plain; charset=utf-8", [this] {
                                     events_.Add("render begun");
                                     gate_.Wait();
                                     return std::string("made slowly\n");
                                   }});
    ASSERT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    gate_.Open();
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  Service TestService() {
    Service s{"Test", {}};
    s.methods.push_back({"Echo", &kText, &kEchoReply, [](Call* call) {
                           call->reply().SetString("Value",
                                                   std::string(call->arg().GetString("Value")));
                           call->reply().SetInt("Count", 1);
                           return base::Status::Ok();
                         }});
    s.methods.push_back({"Fail", &kText, &kEchoReply, [this](Call* call) {
                           call->delivery() = {[this] { events_.Add("after-send Fail"); },
                                               [this] { events_.Add("not-delivered Fail"); }};
                           return base::Status::Error("boom");
                         }});
    s.methods.push_back({"Gate", &kText, &kEchoReply, [this](Call* call) {
                           gate_entered_.fetch_add(1);
                           gate_.Wait();
                           std::string value(call->arg().GetString("Value"));
                           call->reply().SetString("Value", value);
                           call->delivery() = {
                               [this, value] { events_.Add("after-send " + value); },
                               [this, value] { events_.Add("not-delivered " + value); }};
                           return base::Status::Ok();
                         }});
    // Replies with a Value of the size the argument names, plain or
    // streamed (every piece ready, or every other one made ready later on
    // another thread), with delivery actions that record "<what> <size>".
    enum Form { kPlain, kStreamed, kWaiting };
    auto sized = [this](Form form) {
      return [this, form](Call* call) {
        const size_t size = std::stoul(std::string(call->arg().GetString("Value")));
        if (form != kPlain) {
          auto source =
              std::make_shared<PatternSource>(size, form == kWaiting ? readiness_.get() : nullptr);
          {
            std::lock_guard l(sources_mu_);
            sources_.push_back(source);
          }
          call->reply().SetStream("Value", std::move(source));
        } else {
          call->reply().SetString("Value", Pattern(0, size));
        }
        const std::string name = std::to_string(size);
        call->delivery() = {[this, name] { events_.Add("after-send " + name); },
                            [this, name] { events_.Add("not-delivered " + name); }};
        return base::Status::Ok();
      };
    };
    s.methods.push_back({"Sized", &kText, &kEchoReply, sized(kPlain)});
    s.methods.push_back({"Streamed", &kText, &kEchoReply, sized(kStreamed)});
    s.methods.push_back({"Waiting", &kText, &kEchoReply, sized(kWaiting)});
    // Its calls run one at a time across connections, each until the gate
    // opens.
    s.methods.push_back({"InOrder", &kText, &kEchoReply,
                         [this](Call* call) {
                           const std::string value(call->arg().GetString("Value"));
                           events_.Add("begin " + value);
                           gate_.Wait();
                           events_.Add("end " + value);
                           call->reply().SetString("Value", value);
                           return base::Status::Ok();
                         },
                         /*in_order=*/true});
    s.methods.push_back({"Throw", &kText, &kEchoReply, [](Call*) -> base::Status {
                           throw std::runtime_error("a method that throws");
                         }});
    return s;
  }

  // The bytes a Sized or Streamed reply carries from `offset` on.
  static std::string Pattern(size_t offset, size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (offset + i) % 23);
    return out;
  }
  // Lends the pattern in pieces of odd sizes from a buffer it overwrites
  // each time, and counts what was taken. With `readiness`, every other
  // piece is not ready at first: the source says wait and calls its reader's
  // `ready` from a thread of that queue.
  class PatternSource : public base::ByteSource {
   public:
    PatternSource(size_t size, tasks::Queue* readiness) : size_(size), readiness_(readiness) {}
    size_t size() const override { return size_; }
    Piece Next(size_t max, std::function<void()> ready) override {
      lent_.assign(lent_.size(), '?');
      if (readiness_ != nullptr && produced_ < size_ && (waited_ = !waited_)) {
        readiness_->Submit(std::move(ready));
        return Piece{{}, true};
      }
      lent_ = Pattern(produced_, std::min({max, size_ - produced_, size_t{77777}}));
      produced_ += lent_.size();
      return Piece{lent_};
    }
    size_t produced() const { return produced_; }

   private:
    const size_t size_;
    tasks::Queue* const readiness_;
    std::atomic<size_t> produced_{0};
    bool waited_ = false;
    std::string lent_;
  };
  std::shared_ptr<PatternSource> LastSource() {
    std::lock_guard l(sources_mu_);
    return sources_.empty() ? nullptr : sources_.back();
  }

  std::unique_ptr<TestClient> Connect() {
    base::Result<std::unique_ptr<TestClient>> c = TestClient::Connect(server_->port());
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    if (!c.ok()) return nullptr;
    gob::Limits limits;
    limits.max_message_bytes = 128 << 20;  // the long replies below
    (*c)->SetLimits(limits);
    return std::move(*c);
  }

  // Options with a pool of `threads` threads of the test's own.
  ServerOptions WithThreads(int threads) {
    pool_ = std::make_unique<tasks::Pool>(tasks::Pool::Options{.max_threads = threads});
    ServerOptions options;
    options.pool = pool_.get();
    return options;
  }

  // Options for echoing long texts: requests up to 1 MiB.
  static ServerOptions LargeRequests() {
    ServerOptions options;
    options.limits.max_message_bytes = 1 << 20;
    return options;
  }

  static gob::Record Text(std::string value) {
    gob::Record r(kText);
    r.SetString("Value", std::move(value));
    return r;
  }

  // "<seq> <error>|<Value>" of the next reply.
  static std::string ReadReply(TestClient& c) {
    gob::Record body(kEchoReply);
    base::Result<TestClient::ReplyHeader> h = c.ReadReply(&body);
    if (!h.ok()) return "read failed: " + h.status().ToString();
    return base::StrCat(h->service_method, " ", h->seq, " ", h->error, "|",
                        body.GetString("Value"));
  }

  // A 40 MiB streamed reply of `method` is produced as the peer reads it.
  void ExpectStreamPulledAsTheSocketDrains(const char* method);

  // The bytes of a call as a fresh stream carries them: the type
  // definitions, the header and the argument.
  static std::string CallBytes(std::string_view service_method, uint64_t seq,
                               const gob::Record& arg) {
    gob::Encoder encoder;
    gob::Record header(RequestSchema());
    header.SetString("ServiceMethod", std::string(service_method));
    header.SetUint("Seq", seq);
    std::string out;
    encoder.Encode(header, &out);
    encoder.Encode(arg, &out);
    return out;
  }

  // A good call on a fresh connection: the server still serves.
  void ExpectServing() {
    std::unique_ptr<TestClient> c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendCall("Test.Echo", 1, Text("alive")).ok());
    EXPECT_EQ(ReadReply(*c), "Test.Echo 1 |alive");
  }

  // Calls of `method` the server has decoded.
  uint64_t Decoded(std::string_view method) {
    for (const ServiceStats& s : server_->Stats()) {
      for (const MethodStats& m : s.methods) {
        if (s.name + "." + m.name == method) return m.calls;
      }
    }
    return 0;
  }
  bool WaitDecoded(std::string_view method, uint64_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Decoded(method) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits (briefly) for the server to have `n` connections open.
  bool WaitForConnections(int n) {
    for (int i = 0; i < 2000; ++i) {
      if (server_->connection_count() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Gate gate_;
  std::atomic<int> gate_entered_{0};  // Gate calls begun
  Events events_;
  std::mutex sources_mu_;
  std::vector<std::shared_ptr<PatternSource>> sources_;  // GUARDED_BY(sources_mu_)
  std::unique_ptr<tasks::Pool> pool_;  // when the test lends one; outlives the server
  // Where waiting sources say they are ready.
  tasks::Pool source_pool_{{.max_threads = 1}};
  std::shared_ptr<tasks::Queue> readiness_ = source_pool_.NewQueue(1);
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// ------------------------------------------------------------ HTTP front

TEST(HttpRequestTest, HeadEndsAtBlankLineWithEitherLineEnd) {
  struct Case {
    const char* buffer;
    size_t end;
  } cases[] = {
      {"CONNECT /_goRPC_ HTTP/1.0\n\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\r\n\nrest", 25},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\n\r", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHeadEnd(c.buffer), c.end) << c.buffer;
}

TEST(HttpRequestTest, ParsesOrRejectsRequestHeads) {
  struct Case {
    const char* head;
    const char* expect;  // "<method> <path> 1.<minor> <headers>" or the error
  } cases[] = {
      {"CONNECT /_goRPC_ HTTP/1.0\n\n", "CONNECT /_goRPC_ 1.0 0"},
      {"GET /debug/rpc?x=1 HTTP/1.1\r\nHost: h\r\nAccept:  */* \r\n\r\n", "GET /debug/rpc 1.1 2"},
      {"GET http://h:1/debug/rpc HTTP/1.1\r\n\r\n", "GET /debug/rpc 1.1 0"},
      {"GET / HTTP/2.0\r\n\r\n", "malformed HTTP request: version"},
      {"GET /  HTTP/1.1\r\n\r\n", "malformed HTTP request: request line"},
      {"GET\r\n\r\n", "malformed HTTP request: request line"},
      {"G(T / HTTP/1.1\r\n\r\n", "malformed HTTP request: method"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "malformed HTTP request: header line"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "malformed HTTP request: header name"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", "malformed HTTP request: header value"},
  };
  for (const Case& c : cases) {
    base::Result<HttpRequest> r = ParseRequestHead(c.head);
    std::string got = r.ok() ? base::StrCat(r->method, " ", r->path, " 1.", r->minor_version, " ",
                                            r->headers.size())
                             : r.status().message();
    EXPECT_EQ(got, c.expect) << c.head;
  }
}

TEST_F(ServerTest, HttpFrontAnswersEachKindOfRequest) {
  Start();
  struct Case {
    std::string request;
    std::string status_line;  // the answer starts with it
    std::string body;         // the answer ends with it
  } cases[] = {
      {"CONNECT /_goRPC_ HTTP/1.0\n\n", "HTTP/1.0 200 Connected to Go RPC\n\n", ""},
      {"GET /_goRPC_ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n",
       "\r\n\r\n405 must CONNECT\n"},
      {"POST /_goRPC_ HTTP/1.0\nContent-Length: 3\n\nabc", "HTTP/1.0 405 Method Not Allowed\r\n",
       "405 must CONNECT\n"},
      {"GET /debug/rpc HTTP/1.0\n\n", "HTTP/1.0 200 OK\r\n", "</html>\n"},
      {"DELETE /debug/rpc HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "</html>\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n404 page not found\n"},
      {"HEAD /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n"},
      {"CONNECT example.org:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       "404 page not found\n"},
      {"hello there\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    base::Result<std::unique_ptr<TestClient>> client = TestClient::Open(server_->port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Send(c.request).ok());
    if (c.request.starts_with("CONNECT /_goRPC_")) {
      base::Result<std::string> answer = (*client)->ReadExactly(c.status_line.size());
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(*answer, c.status_line);
      continue;
    }
    // Every other answer is whole and the server closes after it.
    base::Result<std::string> answer = (*client)->ReadToEnd();
    ASSERT_TRUE(answer.ok()) << answer.status().ToString();
    EXPECT_THAT(*answer, StartsWith(c.status_line));
    EXPECT_TRUE(answer->ends_with(c.body)) << *answer;
  }
}

TEST_F(ServerTest, PlainAnswersCarryTheUsualHeaders) {
  ServerOptions options;
  options.clock = [] { return std::chrono::system_clock::from_time_t(1136214245); };
  Start(std::move(options));
  base::Result<std::unique_ptr<TestClient>> client = TestClient::Open(server_->port());
  ASSERT_TRUE(client.ok());
  // The peer half-closes right after its request: the answer still comes.
  ASSERT_TRUE((*client)->Send("GET /_goRPC_ HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  (*client)->CloseSend();
  base::Result<std::string> answer = (*client)->ReadToEnd();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer,
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
            "Content-Length: 17\r\n"
            "Connection: close\r\n"
            "\r\n"
            "405 must CONNECT\n");
}

// After a plain answer the server half-closes and reads on, throwing the
// input away, so that an unread request body does not reset the answer away;
// the connection ends when the peer closes, or once the peer has sent more
// than the server cares to throw away.
TEST_F(ServerTest, AfterAPlainAnswerInputIsThrownAwayUntilThePeerStops) {
  Start();
  const std::string request = "POST /missing HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n";
  {
    SCOPED_TRACE("the peer closes after its body");
    base::Result<std::unique_ptr<TestClient>> client = TestClient::Open(server_->port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Send(request + std::string(100 << 10, 'b')).ok());
    base::Result<std::string> answer = (*client)->ReadToEnd();
    ASSERT_TRUE(answer.ok()) << answer.status().ToString();
    EXPECT_THAT(*answer, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(answer->ends_with("\r\n\r\n404 page not found\n")) << *answer;
    ASSERT_TRUE(WaitForConnections(1));
    (*client)->CloseSend();
    EXPECT_TRUE(WaitForConnections(0));
  }
  {
    SCOPED_TRACE("the peer sends on and on");
    base::Result<std::unique_ptr<TestClient>> client = TestClient::Open(server_->port());
    ASSERT_TRUE(client.ok());
    // Fails once the server has closed; the peer never closes itself.
    (void)(*client)->Send(request + std::string(4000000, 'b'));
    EXPECT_TRUE(WaitForConnections(0));
  }
}

TEST_F(ServerTest, DebugPageCountsCallsPerMethod) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  for (uint64_t seq = 0; seq < 3; ++seq) {
    ASSERT_TRUE(c->SendCall("Test.Echo", seq, Text("x")).ok());
    ReadReply(*c);
  }
  ASSERT_TRUE(c->SendCall("Test.Fail", 3, Text("x")).ok());
  ReadReply(*c);
  ASSERT_TRUE(c->SendCall("Test.Nope", 4, Text("x")).ok());  // not counted anywhere
  ReadReply(*c);

  std::string page = server_->DebugPage();
  EXPECT_THAT(page, HasSubstr("<title>Services</title>"));
  EXPECT_THAT(page, HasSubstr("Service Test"));
  EXPECT_THAT(page, HasSubstr("<th align=center>Method</th><th align=center>Calls</th>"));
  // Methods in name order, with their record types and counts.
  size_t echo = page.find("Echo(Text, *EchoReply) error</td>\n<td align=center>3</td>");
  size_t fail = page.find("Fail(Text, *EchoReply) error</td>\n<td align=center>1</td>");
  size_t gate = page.find("Gate(Text, *EchoReply) error</td>\n<td align=center>0</td>");
  ASSERT_NE(echo, std::string::npos) << page;
  ASSERT_NE(fail, std::string::npos) << page;
  ASSERT_NE(gate, std::string::npos) << page;
  EXPECT_LT(echo, fail);
  EXPECT_LT(fail, gate);
}

// ------------------------------------------------------------ RPC stream

TEST_F(ServerTest, AnswersCallsAndCallErrorsOnOneConnection) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Echo", 0, Text("one")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 0 |one");
  ASSERT_TRUE(c->SendCall("Test.Fail", 7, Text("two")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Fail 7 boom|");
  ASSERT_TRUE(c->SendCall("Test.Echo", 1ull << 40, Text("three")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 1099511627776 |three");
  // A failed call's reply record is not sent, so its after-send action
  // never runs.
  EXPECT_THAT(events_.WaitFor(1), ::testing::ElementsAre("not-delivered Fail"));
}

// Long reply fields go out from the reply records rather than through the
// output buffer; replies written together keep their bytes and order.
TEST_F(ServerTest, LongReplyFieldsArriveWhole) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> values;
  for (size_t size : {size_t{300} << 10, size_t{5}, size_t{700} << 10, size_t{64} << 10}) {
    std::string v(size, 'a');
    for (size_t i = 0; i < size; i += 997) v[i] = static_cast<char>('b' + values.size());
    values.push_back(std::move(v));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(c->SendCall("Test.Echo", i, Text(values[i])).ok());
  }
  std::vector<std::string> got(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    gob::Record body(kEchoReply);
    base::Result<TestClient::ReplyHeader> h = c->ReadReply(&body);
    ASSERT_TRUE(h.ok()) << h.status().ToString();
    ASSERT_LT(h->seq, values.size());
    EXPECT_EQ(body.GetInt("Count"), 1);
    got[h->seq] = std::string(body.GetString("Value"));
  }
  for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(got[i] == values[i]) << "reply " << i;
  ASSERT_TRUE(c->SendCall("Test.Echo", 9, Text("after")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 9 |after");
}

TEST_F(ServerTest, UnroutableCallsFailAndTheConnectionGoesOn) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* name;
    const char* reply;
  } cases[] = {
      {"Echo", "Echo 1 rpc: service/method request ill-formed: Echo|"},
      {"Nope.Echo", "Nope.Echo 1 rpc: can't find service Nope.Echo|"},
      {"Test.Nope", "Test.Nope 1 rpc: can't find method Test.Nope|"},
      {"", " 1 rpc: service/method request ill-formed: |"},
  };
  for (const Case& k : cases) {
    // An argument of a type the server never saw must be taken in and
    // skipped, definitions and all.
    static const gob::StructSchema kOther{"Other", {{"A", gob::Kind::kUint}}};
    gob::Record other(kOther);
    other.SetUint("A", 9);
    ASSERT_TRUE(c->SendCall(k.name, 1, other).ok());
    EXPECT_EQ(ReadReply(*c), k.reply);
    ASSERT_TRUE(c->SendCall("Test.Echo", 2, Text("after")).ok());
    EXPECT_EQ(ReadReply(*c), "Test.Echo 2 |after");
  }
}

TEST_F(ServerTest, ArgumentOfTheWrongTypeFailsOnlyThatCall) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  gob::Record number(kNumber);
  number.SetInt("Value", 5);
  ASSERT_TRUE(c->SendCall("Test.Echo", 1, number).ok());
  EXPECT_THAT(ReadReply(*c), StartsWith("Test.Echo 1 gob: "));
  ASSERT_TRUE(c->SendCall("Test.Echo", 2, Text("fine")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 2 |fine");
}

TEST_F(ServerTest, RepliesFollowCompletionOrderWithTheirOwnSeq) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Gate", 1, Text("slow")).ok());
  ASSERT_TRUE(c->SendCall("Test.Echo", 2, Text("fast")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 2 |fast");
  gate_.Open();
  EXPECT_EQ(ReadReply(*c), "Test.Gate 1 |slow");
  // The peer closes its side in order once it has the reply: delivered.
  c->CloseSend();
  EXPECT_THAT(events_.WaitFor(1), ::testing::ElementsAre("after-send slow"));
}

TEST_F(ServerTest, CallsBeyondThePoolAndConnectionLimitsWaitTheirTurn) {
  ServerOptions options = WithThreads(2);
  options.max_calls_per_connection = 3;
  Start(std::move(options));
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(c->SendCall("Test.Gate", i, Text(base::StrCat("g", i))).ok());
  }
  gate_.Open();
  std::set<std::string> replies;
  for (int i = 0; i < kCalls; ++i) replies.insert(ReadReply(*c));
  EXPECT_EQ(replies.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(replies.count("Test.Gate 9 |g9"), 1u);
  EXPECT_LE(pool_->thread_count(), 2);
}

// A method with a line of its own runs its calls one at a time across all
// connections, in the order the server decoded them; the line holds none of
// the connections' own calls.
TEST_F(ServerTest, InOrderCallsRunOneAtATimeInTheOrderDecoded) {
  Start();
  std::unique_ptr<TestClient> a = Connect();
  std::unique_ptr<TestClient> b = Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a->SendCall("Test.InOrder", 1, Text("a1")).ok());
  ASSERT_EQ(events_.WaitFor(1).back(), "begin a1");
  ASSERT_TRUE(b->SendCall("Test.InOrder", 1, Text("b1")).ok());
  ASSERT_TRUE(WaitDecoded("Test.InOrder", 2));
  ASSERT_TRUE(a->SendCall("Test.InOrder", 2, Text("a2")).ok());
  ASSERT_TRUE(WaitDecoded("Test.InOrder", 3));
  ASSERT_TRUE(a->SendCall("Test.Echo", 3, Text("meanwhile")).ok());
  EXPECT_EQ(ReadReply(*a), "Test.Echo 3 |meanwhile");
  gate_.Open();
  EXPECT_EQ(ReadReply(*a), "Test.InOrder 1 |a1");
  EXPECT_EQ(ReadReply(*b), "Test.InOrder 1 |b1");
  EXPECT_EQ(ReadReply(*a), "Test.InOrder 2 |a2");
  EXPECT_THAT(events_.WaitFor(6), ::testing::ElementsAre("begin a1", "end a1", "begin b1", "end b1",
                                                         "begin a2", "end a2"));
}

// The loop hands every piece of work that may wait to the pool: a page
// whose making blocks, or a line whose writing blocks, holds a thread of
// the pool while other connections' calls are answered; the page comes once
// its making is let go.
TEST_F(ServerTest, WorkThatWaitsHoldsAThreadNotTheLoop) {
  Gate log_gate;
  std::atomic<int> lines{0};
  ServerOptions options;
  options.max_connections = 2;
  options.max_connections_per_address = 4;
  options.log = [&](std::string_view) {
    ++lines;
    log_gate.Wait();
  };
  Start(std::move(options));
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  } open_at_end{log_gate};
  base::Result<std::unique_ptr<TestClient>> page = TestClient::Open(server_->port());
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE((*page)->Send("GET /slow HTTP/1.0\n\n").ok());
  ASSERT_EQ(events_.WaitFor(1).back(), "render begun");
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Echo", 1, Text("while a page is made")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 1 |while a page is made");
  // Beyond the limit: closed at once, its line written on the pool, where
  // it waits.
  base::Result<std::unique_ptr<TestClient>> refused = TestClient::Open(server_->port());
  ASSERT_TRUE(refused.ok());
  base::Result<std::string> nothing = (*refused)->ReadToEnd();
  if (nothing.ok()) {
    EXPECT_EQ(*nothing, "");
  }
  for (int i = 0; i < 1000 && lines == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lines, 1);
  ASSERT_TRUE(c->SendCall("Test.Echo", 2, Text("while a line is written")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 2 |while a line is written");
  gate_.Open();
  base::Result<std::string> answer = (*page)->ReadToEnd();
  ASSERT_TRUE(answer.ok()) << answer.status().ToString();
  EXPECT_THAT(*answer, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(answer->ends_with("\r\n\r\nmade slowly\n")) << *answer;
}

// A connection stops taking calls while its replies wait to be written, and
// takes them again as they go out. With no reply bytes allowed to wait,
// reading stops for every write.
TEST_F(ServerTest, ReadingWaitsForRepliesToGoOutThenGoesOn) {
  ServerOptions options;
  options.max_pending_reply_bytes = 1;
  Start(std::move(options));
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  constexpr size_t kCalls = 200;
  // Every tenth reply carries a field long enough to be written from the
  // reply record.
  auto value = [](size_t seq) {
    return std::string(seq % 10 == 0 ? 70 << 10 : 10, static_cast<char>('a' + seq % 26));
  };
  std::thread writer([&] {
    for (size_t i = 0; i < kCalls; ++i) {
      if (!c->SendCall("Test.Echo", i, Text(value(i))).ok()) return;
    }
  });
  std::vector<bool> seen(kCalls);
  for (size_t i = 0; i < kCalls; ++i) {
    gob::Record body(kEchoReply);
    base::Result<TestClient::ReplyHeader> h = c->ReadReply(&body);
    if (!h.ok() || h->seq >= kCalls) {
      ADD_FAILURE() << "reply " << i << ": " << (h.ok() ? "bad seq" : h.status().ToString());
      ::shutdown(c->fd(), SHUT_RDWR);  // the writer stops at once
      break;
    }
    EXPECT_FALSE(seen[h->seq]) << h->seq;
    seen[h->seq] = true;
    EXPECT_TRUE(body.GetString("Value") == value(h->seq)) << h->seq;
  }
  writer.join();
}

// A connection whose calls all wait holds at most its share of the pool's
// threads: another connection's calls are answered meanwhile, and the
// waiting ones once they are let go.
TEST_F(ServerTest, CallsThatWaitHoldOnlyTheirConnectionsShareOfThePool) {
  ServerOptions options = WithThreads(5);
  options.max_running_calls_per_connection = 4;
  Start(std::move(options));
  std::unique_ptr<TestClient> waiting = Connect();
  ASSERT_NE(waiting, nullptr);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(waiting->SendCall("Test.Gate", i, Text(base::StrCat("w", i))).ok());
  }
  ASSERT_TRUE(WaitDecoded("Test.Gate", 10));
  std::unique_ptr<TestClient> other = Connect();
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other->SendCall("Test.Echo", i, Text("meanwhile")).ok());
    EXPECT_EQ(ReadReply(*other), base::StrCat("Test.Echo ", i, " |meanwhile"));
  }
  EXPECT_LE(pool_->thread_count(), 5);
  gate_.Open();
  std::set<std::string> replies;
  for (int i = 0; i < 10; ++i) replies.insert(ReadReply(*waiting));
  EXPECT_EQ(replies.size(), 10u);
  EXPECT_EQ(replies.count("Test.Gate 9 |w9"), 1u);
}

// The server's end waits for the calls still running; their replies cannot
// go out any more and count as not delivered.
TEST_F(ServerTest, ACallRunningWhenTheServerGoesIsNotDelivered) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Gate", 1, Text("cut off")).ok());
  ASSERT_TRUE(WaitDecoded("Test.Gate", 1));
  server_->Shutdown();
  thread_.join();
  std::thread opener([&] { gate_.Open(); });
  server_.reset();
  events_.Add("the server is gone");
  opener.join();
  EXPECT_THAT(events_.WaitFor(2),
              ::testing::ElementsAre("not-delivered cut off", "the server is gone"));
}

// A reply with delivery actions counts as delivered only when TCP says the
// peer has it: every byte acknowledged by the peer's stack, and then an
// orderly close, or the confirmation wait without a reset. More calls from
// the peer are no sign (a multiplexing client sends them unread), whether
// it read the reply or not. A peer that resets without reading keeps it
// undelivered, whether the reply fits in the socket buffers (all of it
// acknowledged by the peer's kernel) or not, also when it sent another call
// meanwhile, and also when it had closed its sending side before (so that
// no read of the server meets the reset); so do one that stops reading (the
// progress limit) and one whose small receive buffer leaves part of a
// written reply unacknowledged.
//
// The cases that the peer settles run against a confirmation wait far
// beyond the test's patience, so that their outcome cannot come from the
// clock however slow the machine; those that the clock settles run against
// short limits.
TEST_F(ServerTest, DeliveryIsWhatTheTransportConfirms) {
  enum class Peer {
    kReadsThenCalls,
    kReadsThenCloses,
    kReadsThenIdles,
    kResets,
    kCallsThenResets,
    kClosesThenResets,
    kStalls,
    kSmallBufferStalls,
  };
  struct Case {
    const char* name;
    Peer peer;
    size_t size;
    const char* event;
  };
  struct Group {
    const char* name;
    std::chrono::milliseconds confirm_wait;
    std::chrono::milliseconds progress_limit;
    std::vector<Case> cases;
  } groups[] = {
      {"settled by the peer",
       60s,
       5min,
       {
           {"reads, then closes in order", Peer::kReadsThenCloses, 3 << 20, "after-send"},
           {"resets unread, reply within the buffers", Peer::kResets, 1 << 10, "not-delivered"},
           {"resets unread, reply beyond the buffers", Peer::kResets, 32 << 20, "not-delivered"},
           {"calls again without reading, then resets", Peer::kCallsThenResets, 1 << 10,
            "not-delivered"},
           {"closes its sending side, then resets unread", Peer::kClosesThenResets, 1 << 10,
            "not-delivered"},
       }},
      // A reply taken for acknowledged at once would be confirmed by the wait
      // before the progress limit could close its connection.
      {"settled by the clock",
       1000ms,
       1500ms,
       {
           {"reads, then stays idle", Peer::kReadsThenIdles, 100, "after-send"},
           {"reads, then calls again", Peer::kReadsThenCalls, 100, "after-send"},
           {"never reads", Peer::kStalls, 32 << 20, "not-delivered"},
           {"small receive buffer, never reads", Peer::kSmallBufferStalls, 8 << 10,
            "not-delivered"},
       }},
  };
  size_t seen = 0;
  for (const Group& group : groups) {
    SCOPED_TRACE(group.name);
    ServerOptions options;
    options.delivery_confirm_wait = group.confirm_wait;
    options.output_progress_limit = group.progress_limit;
    Start(std::move(options));
    for (const Case& k : group.cases) {
      SCOPED_TRACE(k.name);
      TestClient::Options client;
      if (k.peer == Peer::kSmallBufferStalls) client.receive_buffer = 1;  // the least there is
      base::Result<std::unique_ptr<TestClient>> connected =
          TestClient::Connect(server_->port(), client);
      ASSERT_TRUE(connected.ok()) << connected.status().ToString();
      TestClient& c = **connected;
      gob::Limits limits;
      limits.max_message_bytes = 128 << 20;
      c.SetLimits(limits);
      const std::string size = std::to_string(k.size);
      const auto start = std::chrono::steady_clock::now();
      if (k.peer == Peer::kClosesThenResets) {
        // The reply goes out only once the server's TCP has the FIN (it
        // acknowledged it: the client's side waits for the server's FIN).
        // Were the FIN still on its way, the client's acknowledgement of
        // the reply could overtake it, and the server would see what a peer
        // that read the reply and closed shows.
        ASSERT_TRUE(c.SendCall("Test.Gate", 1, Text(size)).ok());
        ASSERT_TRUE(WaitDecoded("Test.Gate", 1));
        c.CloseSend();
        ASSERT_TRUE(WaitUntil([&] { return TcpState(c.fd()) == TCP_FIN_WAIT2; }));
        gate_.Open();
      } else {
        ASSERT_TRUE(c.SendCall("Test.Sized", 1, Text(size)).ok());
      }
      switch (k.peer) {
        case Peer::kReadsThenCalls:
        case Peer::kReadsThenCloses:
        case Peer::kReadsThenIdles: {
          gob::Record body(kEchoReply);
          ASSERT_TRUE(c.ReadReply(&body).ok());
          EXPECT_TRUE(body.GetString("Value") == Pattern(0, k.size));
          std::this_thread::sleep_for(100ms);
          if (k.peer == Peer::kReadsThenCalls) {
            ASSERT_TRUE(c.SendCall("Test.Echo", 2, Text("next")).ok());
          } else if (k.peer == Peer::kReadsThenCloses) {
            c.CloseSend();
          }
          break;
        }
        case Peer::kCallsThenResets:
          // The next call once the reply is in the client's kernel.
          ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(c.fd()) > k.size; }));
          ASSERT_TRUE(c.SendCall("Test.Echo", 2, Text("next")).ok());
          [[fallthrough]];
        case Peer::kResets:
        case Peer::kClosesThenResets:
          std::this_thread::sleep_for(300ms);  // the reply is all written by then
          c.Reset();
          break;
        case Peer::kStalls:
        case Peer::kSmallBufferStalls: break;
      }
      const std::vector<std::string> events = events_.WaitFor(++seen);
      ASSERT_EQ(events.size(), seen);
      EXPECT_EQ(events.back(), std::string(k.event) + " " + size);
      if (k.peer == Peer::kReadsThenIdles || k.peer == Peer::kReadsThenCalls) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, group.confirm_wait);
      }
    }
    // The stalled connections were closed by the server, the others as they
    // left.
    EXPECT_TRUE(WaitForConnections(0));
    TearDown();
  }
}

// The confirmation wait the server uses unless told otherwise outlasts a
// peer that has the reply in its kernel and resets a while later.
TEST_F(ServerTest, DefaultConfirmationWaitOutlastsALateReset) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Sized", 1, Text("100")).ok());
  std::this_thread::sleep_for(500ms);
  c->Reset();
  EXPECT_THAT(events_.WaitFor(1), ::testing::ElementsAre("not-delivered 100"));
}

// A streamed field is taken from its source as the socket takes it: a peer
// that does not read holds up the source after the socket buffers and one
// chunk; one that reads gets every byte. The same for a source whose bytes
// are not always ready: the writer goes on when the source says so.
TEST_F(ServerTest, StreamedFieldsArePulledAsTheSocketDrains) {
  Start();
  size_t delivered = 0;
  for (const char* method : {"Test.Streamed", "Test.Waiting"}) {
    SCOPED_TRACE(method);
    ExpectStreamPulledAsTheSocketDrains(method);
    EXPECT_EQ(events_.WaitFor(++delivered).back(), "after-send 41943040");
  }
}

void ServerTest::ExpectStreamPulledAsTheSocketDrains(const char* method) {
  constexpr size_t kSize = 40 << 20;
  {
    std::lock_guard l(sources_mu_);
    sources_.clear();
  }
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall(method, 1, Text(std::to_string(kSize))).ok());
  std::shared_ptr<PatternSource> source;
  for (int i = 0; i < 500 && !(source = LastSource()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(source, nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(source->produced(), size_t{24} << 20);
  gob::Record body(kEchoReply);
  base::Result<TestClient::ReplyHeader> h = c->ReadReply(&body);
  ASSERT_TRUE(h.ok()) << h.status().ToString();
  EXPECT_EQ(source->produced(), kSize);
  EXPECT_TRUE(body.GetString("Value") == Pattern(0, kSize));
  ASSERT_TRUE(c->SendCall("Test.Echo", 2, Text("after")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 2 |after");
}

TEST_F(ServerTest, AMethodThatThrowsFailsOnlyItsCall) {
  Start();
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Throw", 1, Text("x")).ok());
  EXPECT_EQ(ReadReply(*c), std::string("Test.Throw 1 ") + kInternalErrorText + "|");
  ASSERT_TRUE(c->SendCall("Test.Echo", 2, Text("after")).ok());
  EXPECT_EQ(ReadReply(*c), "Test.Echo 2 |after");
}

TEST_F(ServerTest, ReplyForAVanishedConnectionIsNotDelivered) {
  Start();
  {
    std::unique_ptr<TestClient> c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendCall("Test.Gate", 1, Text("lost")).ok());
    ASSERT_TRUE(WaitForConnections(1));
    c->Reset();
  }
  ASSERT_TRUE(WaitForConnections(0));
  gate_.Open();
  EXPECT_THAT(events_.WaitFor(1), ::testing::ElementsAre("not-delivered lost"));
  ExpectServing();
}

// A stream that cannot go on ends once the running calls' replies are out
// and delivered: with nothing more to read from the peer, after the
// confirmation wait.
TEST_F(ServerTest, BrokenStreamEndsTheConnectionAfterRunningCallsAnswer) {
  ServerOptions options;
  options.delivery_confirm_wait = 100ms;
  Start(std::move(options));
  std::unique_ptr<TestClient> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendCall("Test.Gate", 1, Text("running")).ok());
  ASSERT_TRUE(c->Send("\x05\xff\xc6\x01\x02\x00"s).ok());  // a value of undefined type 99
  gate_.Open();
  EXPECT_EQ(ReadReply(*c), "Test.Gate 1 |running");
  base::Result<std::string> rest = c->ReadToEnd();
  ASSERT_TRUE(rest.ok()) << rest.status().ToString();
  EXPECT_EQ(*rest, "");
}

// A request message may be as long as kMaxRequestMessageBytes; one beyond
// it ends the stream as soon as its length is read. An argument that long
// is answered with the limit's error first; a header that long has no call
// to answer.
TEST_F(ServerTest, RequestBeyondTheMessageLimitEndsTheStream) {
  Start();
  // The argument's message: the text and a few bytes around it.
  constexpr size_t kAround = 8;
  struct Case {
    const char* name;
    std::string method;
    size_t value_bytes;
    bool answered;  // with the value; else with the limit's error (or not at all)
    bool ends;      // the stream ends
  } cases[] = {
      {"argument at the limit", "Test.Echo", kMaxRequestMessageBytes - kAround, true, false},
      {"argument beyond the limit", "Test.Echo", kMaxRequestMessageBytes, false, true},
      {"header beyond the limit", "Test." + std::string(kMaxRequestMessageBytes, 'E'), 1, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestClient> client = Connect();
    ASSERT_NE(client, nullptr);
    const std::string value(c.value_bytes, 'a');
    std::string bytes = CallBytes(c.method, 1, Text(value));
    if (c.ends) {
      // Up to a little of the long text: the length that ends the stream
      // has come, and the server leaves nothing unread behind (which would
      // reset the connection before its answer is read).
      const char fill = c.value_bytes > 1 ? 'a' : 'E';
      bytes.resize(bytes.find(std::string(64, fill)) + 64);
    }
    ASSERT_TRUE(client->Send(bytes).ok());
    if (c.answered) {
      EXPECT_EQ(ReadReply(*client), "Test.Echo 1 |" + value);
    } else if (c.method == "Test.Echo") {
      EXPECT_THAT(ReadReply(*client),
                  ::testing::MatchesRegex(base::StrCat(
                      "Test\\.Echo 1 gob: message of 10485[0-9][0-9] bytes exceeds the limit of ",
                      kMaxRequestMessageBytes, "\\|")));
    }
    if (!c.ends) continue;
    base::Result<std::string> rest = client->ReadToEnd();
    ASSERT_TRUE(rest.ok()) << rest.status().ToString();
    EXPECT_EQ(*rest, "");
  }
  ExpectServing();
}

// Peers that stop half-way through long messages hold at most their own
// 1 KiB each plus the budget's grants; the rest wait (TCP pushes back),
// while peers sending usual requests are served. As the peers holding grants
// complete their messages, the grants go to the waiting ones in turn, and
// every call is answered.
TEST_F(ServerTest, UndecodedInputStaysWithinTheBudget) {
  constexpr int kPeers = 8;
  ServerOptions options;
  options.limits.max_message_bytes = 8 << 10;
  // Two grants (of 16 KiB and a little more: two messages of the limit).
  options.max_undecoded_bytes = 40 << 10;
  Start(std::move(options));
  const std::string value(7 << 10, 'v');
  std::string call;
  {
    gob::Encoder encoder;
    gob::Record header(RequestSchema());
    header.SetString("ServiceMethod", "Test.Echo");
    header.SetUint("Seq", 1);
    encoder.Encode(header, &call);
    encoder.Encode(Text(value), &call);
  }
  const size_t half = call.size() / 2;
  std::vector<std::unique_ptr<TestClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Connect());
    ASSERT_NE(peers.back(), nullptr);
    ASSERT_TRUE(peers.back()->Send(std::string_view(call).substr(0, half)).ok());
  }
  // Two peers hold their half (less the call header, decoded), the others
  // 1 KiB each.
  const size_t bound = 2 * half + (kPeers - 2) * 1024;
  const size_t least = bound - 2 * 200;
  for (int i = 0; i < 200 && server_->undecoded_bytes() < least; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const size_t held = server_->undecoded_bytes();
  EXPECT_GE(held, least);
  EXPECT_LE(held, bound);
  std::unique_ptr<TestClient> usual = Connect();
  ASSERT_NE(usual, nullptr);
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    ASSERT_TRUE(usual->SendCall("Test.Echo", seq, Text("small")).ok());
    EXPECT_EQ(ReadReply(*usual), base::StrCat("Test.Echo ", seq, " |small"));
  }
  EXPECT_EQ(server_->undecoded_bytes(), held);
  for (auto& peer : peers) {
    ASSERT_TRUE(peer->Send(std::string_view(call).substr(half)).ok());
  }
  for (auto& peer : peers) {
    gob::Record body(kEchoReply);
    base::Result<TestClient::ReplyHeader> h = peer->ReadReply(&body);
    ASSERT_TRUE(h.ok()) << h.status().ToString();
    EXPECT_TRUE(body.GetString("Value") == value);
  }
  // A reply may be out before the server has counted the bytes its call
  // took as decoded.
  for (int i = 0; i < 400 && server_->undecoded_bytes() != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->undecoded_bytes(), 0u);
}

// A long argument lives in its call until the call is answered, and counts
// against the budget until then: calls with long arguments waiting for a
// thread (here held in their method) never hold more than the grants, while
// the usual calls of others are served; the rest are read as the first are
// answered.
TEST_F(ServerTest, LongArgumentsOfCallsNotAnsweredStayWithinTheBudget) {
  constexpr int kPeers = 8;
  ServerOptions options;
  options.limits.max_message_bytes = 8 << 10;
  options.max_undecoded_bytes = 40 << 10;  // two grants, as above
  Start(std::move(options));
  const std::string value(7 << 10, 'v');
  std::vector<std::unique_ptr<TestClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Connect());
    ASSERT_NE(peers.back(), nullptr);
    ASSERT_TRUE(peers.back()->SendCall("Test.Gate", 1, Text(value)).ok());
  }
  // Two calls run with their arguments; the others' peers hold 1 KiB each.
  const size_t least = 2 * value.size() + (kPeers - 2) * 1024;
  for (int i = 0; i < 400 && server_->undecoded_bytes() < least; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(server_->undecoded_bytes(), least);
  EXPECT_LE(server_->undecoded_bytes(), least + 2 * 256);
  EXPECT_EQ(gate_entered_.load(), 2);
  std::unique_ptr<TestClient> usual = Connect();
  ASSERT_NE(usual, nullptr);
  ASSERT_TRUE(usual->SendCall("Test.Echo", 1, Text("small")).ok());
  EXPECT_EQ(ReadReply(*usual), "Test.Echo 1 |small");

  gate_.Open();
  for (auto& peer : peers) {
    gob::Record body(kEchoReply);
    base::Result<TestClient::ReplyHeader> h = peer->ReadReply(&body);
    ASSERT_TRUE(h.ok()) << h.status().ToString();
    EXPECT_TRUE(body.GetString("Value") == value);
  }
  EXPECT_EQ(gate_entered_.load(), kPeers);
  for (int i = 0; i < 400 && server_->undecoded_bytes() != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->undecoded_bytes(), 0u);
}

// Beyond max_connections a connection is accepted and closed at once, with
// one log line for a burst and a count of the rest once the interval is
// over; the connections served go on, and a place freed is taken again.
TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  ServerOptions options;
  options.max_connections = 3;
  options.max_connections_per_address = 4;  // all come from one address
  options.refusal_log_interval = 200ms;
  options.log = [&](std::string_view line) {
    std::lock_guard l(lines_mu);
    lines.emplace_back(line);
  };
  Start(std::move(options));
  EXPECT_EQ(server_->connection_limit(), 3u);
  std::vector<std::unique_ptr<TestClient>> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(Connect());
    ASSERT_NE(served.back(), nullptr);
  }
  for (int i = 0; i < 20; ++i) {
    base::Result<std::unique_ptr<TestClient>> extra = TestClient::Open(server_->port());
    ASSERT_TRUE(extra.ok());
    base::Result<std::string> rest = (*extra)->ReadToEnd();
    // Closed without a byte (or reset, when it sent first).
    if (rest.ok()) {
      EXPECT_EQ(*rest, "");
    }
  }
  for (uint64_t seq = 0; seq < 3; ++seq) {
    ASSERT_TRUE(served[seq]->SendCall("Test.Echo", seq, Text("served")).ok());
    EXPECT_EQ(ReadReply(*served[seq]), base::StrCat("Test.Echo ", seq, " |served"));
  }
  auto logged = [&] {
    std::lock_guard l(lines_mu);
    return lines;
  };
  for (int i = 0; i < 200 && logged().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> got = logged();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_THAT(got[0], ::testing::MatchesRegex(
                          "RPC connection from 127\\.0\\.0\\.1:[0-9]+ refused: 3 connections are "
                          "open, the most this server takes"));
  EXPECT_EQ(got[1],
            "19 more RPC connections refused since: 3 connections are open, the most this "
            "server takes is 3");
  served.pop_back();
  ASSERT_TRUE(WaitForConnections(2));
  ExpectServing();
}

// No address keeps another out. Connections held from one address, or from
// two, past what the server takes (silent, with part of a request head,
// idle after the CONNECT, or holding part of a call): a peer from another
// address is served at once (once the calls are unfinished for the limit),
// and the server never holds more than its limit. Each refusal and each
// connection closed to make room is logged, once per reason.
TEST_F(ServerTest, HeldConnectionsKeepNoOtherAddressOut) {
  constexpr int kLimit = 16;  // each address may hold 8
  constexpr int kHeld = 24;   // attempts per case, more than the limit
  enum class Held { kSilent, kPartHead, kAfterConnect, kPartCall };
  struct Case {
    const char* name;
    Held held;
    std::vector<std::string> from;
    std::vector<std::string> logged;  // what the lines say, in any order
  } cases[] = {
      {"silent, one address", Held::kSilent, {"127.0.0.2"}, {"the most one address may hold"}},
      {"silent, two addresses",
       Held::kSilent,
       {"127.0.0.2", "127.0.0.3"},
       {"the most one address may hold",
        "closed to make room for one from 127.0.0.1:", "; it had opened no RPC stream"}},
      {"part of a head, one address",
       Held::kPartHead,
       {"127.0.0.2"},
       {"the most one address may hold"}},
      {"part of a head, two addresses",
       Held::kPartHead,
       {"127.0.0.2", "127.0.0.3"},
       {"the most one address may hold",
        "closed to make room for one from 127.0.0.1:", "; it had opened no RPC stream"}},
      {"after the CONNECT, one address",
       Held::kAfterConnect,
       {"127.0.0.2"},
       {"the most one address may hold"}},
      {"after the CONNECT, two addresses",
       Held::kAfterConnect,
       {"127.0.0.2", "127.0.0.3"},
       {"the most one address may hold",
        "closed to make room for one from 127.0.0.1:", "; it was idle"}},
      {"after the CONNECT, part of a call; one address",
       Held::kPartCall,
       {"127.0.0.2"},
       {"the most one address may hold"}},
      {"after the CONNECT, part of a call; from two addresses",
       Held::kPartCall,
       {"127.0.0.2", "127.0.0.3"},
       {"the most one address may hold", "closed to make room for one from 127.0.0.1:",
        "; it had left a call unfinished for 200 ms or more"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> lines;
    std::mutex lines_mu;
    ServerOptions options;
    options.max_connections = kLimit;
    // Long enough that no connection is closed for want of a head here.
    options.head_time_limit = 60s;
    options.unfinished_call_limit = 200ms;
    options.log = [&](std::string_view line) {
      std::lock_guard l(lines_mu);
      lines.emplace_back(line);
    };
    Start(std::move(options));
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < kHeld; ++i) {
      TestClient::Options from;
      from.source = k.from[static_cast<size_t>(i) % k.from.size()];
      const bool connect = k.held == Held::kAfterConnect || k.held == Held::kPartCall;
      base::Result<std::unique_ptr<TestClient>> c = connect
                                                        ? TestClient::Connect(server_->port(), from)
                                                        : TestClient::Open(server_->port(), from);
      if (!c.ok()) continue;  // refused
      if (k.held == Held::kPartHead) {
        ASSERT_TRUE((*c)->Send("CONN").ok());
      }
      if (k.held == Held::kPartCall) {
        const std::string call = CallBytes("Test.Echo", 1, Text("held"));
        (void)(*c)->Send(call.substr(0, call.size() - 1));  // refused meanwhile: no matter
      }
      held.push_back(std::move(*c));
    }
    const int holding = std::min<int>(kLimit, 8 * static_cast<int>(k.from.size()));
    EXPECT_TRUE(WaitForConnections(holding)) << server_->connection_count();
    if (k.held == Held::kPartCall) std::this_thread::sleep_for(300ms);
    ExpectServing();
    EXPECT_LE(server_->connection_count(), kLimit);
    // Counted by reason, logged or not.
    const Server::Refusals refused = server_->refusals();
    EXPECT_GT(refused.address_full, 0u);
    EXPECT_EQ(refused.evicted > 0, k.from.size() > 1);
    EXPECT_EQ(refused.no_request, 0u);
    std::lock_guard l(lines_mu);
    for (const std::string& want : k.logged) {
      EXPECT_TRUE(std::any_of(
          lines.begin(), lines.end(),
          [&](const std::string& line) { return line.find(want) != std::string::npos; }))
          << want << " in " << ::testing::PrintToString(lines);
    }
    held.clear();
    TearDown();
  }
}

// A connection holding part of a call makes room for another address only
// once the call is unfinished for the limit, counted from when its stream
// began holding it: a trickle does not move that, nor do calls finished with
// the next begun in the same bytes. Before the limit a call in transit is
// safe: the newcomer is refused.
TEST_F(ServerTest, UnfinishedCallsMakeRoomOnlyAfterTheLimit) {
  constexpr auto kLimit = 1s;
  constexpr auto kStep = 100ms;
  enum class Feed { kTrickle, kCallAfterCall };
  for (Feed feed : {Feed::kTrickle, Feed::kCallAfterCall}) {
    SCOPED_TRACE(feed == Feed::kTrickle ? "a byte at a time" : "a call, and a byte of the next");
    std::vector<std::string> lines;
    std::mutex lines_mu;
    ServerOptions options;
    options.max_connections = 2;
    options.max_connections_per_address = 2;
    options.head_time_limit = 60s;
    options.unfinished_call_limit = kLimit;
    options.log = [&](std::string_view line) {
      std::lock_guard l(lines_mu);
      lines.emplace_back(line);
    };
    Start(std::move(options));
    // One stream of calls; `ends` are where each call ends in it.
    std::string stream;
    std::vector<size_t> ends;
    {
      gob::Encoder encoder;
      for (uint64_t seq = 1; seq <= 32; ++seq) {
        gob::Record header(RequestSchema());
        header.SetString("ServiceMethod", "Test.Echo");
        header.SetUint("Seq", seq);
        encoder.Encode(header, &stream);
        encoder.Encode(Text("held"), &stream);
        ends.push_back(stream.size());
      }
    }
    TestClient::Options held_from;
    held_from.source = "127.0.0.2";
    TestClient::Options other_from;
    other_from.source = "127.0.0.3";
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < 2; ++i) {
      base::Result<std::unique_ptr<TestClient>> c = TestClient::Connect(server_->port(), held_from);
      ASSERT_TRUE(c.ok()) << c.status().ToString();
      held.push_back(std::move(*c));
    }
    // Sends the next piece to each held connection.
    size_t sent = 0;
    size_t step = 0;
    auto feed_once = [&] {
      const size_t upto = feed == Feed::kTrickle ? sent + 1 : ends[step] + 1;
      for (auto& c : held) ASSERT_TRUE(c->Send(stream.substr(sent, upto - sent)).ok());
      sent = upto;
      ++step;
    };
    const auto began = std::chrono::steady_clock::now();
    feed_once();
    // Read by the server: each holds one byte of a call.
    for (int i = 0; i < 2000 && server_->undecoded_bytes() < 2; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(TestClient::Connect(server_->port(), other_from).ok());
    while (std::chrono::steady_clock::now() - began < kLimit + 2 * kStep) {
      std::this_thread::sleep_for(kStep);
      feed_once();
    }
    ASSERT_LT(step, ends.size());
    std::this_thread::sleep_for(kStep);  // the last calls are answered
    base::Result<std::unique_ptr<TestClient>> other =
        TestClient::Connect(server_->port(), other_from);
    ASSERT_TRUE(other.ok()) << other.status().ToString();
    ASSERT_TRUE((*other)->SendCall("Test.Echo", 1, Text("in")).ok());
    EXPECT_EQ(ReadReply(**other), "Test.Echo 1 |in");
    const Server::Refusals refused = server_->refusals();
    EXPECT_EQ(refused.server_full, 1u);
    EXPECT_EQ(refused.evicted, 1u);
    std::lock_guard l(lines_mu);
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr(
                           "127.0.0.2 holds 2 connections, the most of any address; it had left "
                           "a call unfinished for 1 s or more")));
    held.clear();
    TearDown();
  }
}

// A connection that has not sent its request head within the limit is
// closed, however it trickles; one that has begun its stream stays.
TEST_F(ServerTest, ConnectionsWithoutARequestAreClosedAfterTheLimit) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  ServerOptions options;
  options.head_time_limit = 300ms;
  options.log = [&](std::string_view line) {
    std::lock_guard l(lines_mu);
    lines.emplace_back(line);
  };
  Start(std::move(options));
  base::Result<std::unique_ptr<TestClient>> silent = TestClient::Open(server_->port());
  base::Result<std::unique_ptr<TestClient>> trickling = TestClient::Open(server_->port());
  ASSERT_TRUE(silent.ok() && trickling.ok());
  std::unique_ptr<TestClient> streaming = Connect();
  ASSERT_NE(streaming, nullptr);
  // A byte of the head every 50 ms for a second: never the whole of it.
  const std::string head(kConnectRequest);
  for (size_t i = 0; i < 20; ++i) {
    (void)(*trickling)->Send(head.substr(i, 1));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WaitForConnections(1));
  for (auto* c : {&silent, &trickling}) {
    base::Result<std::string> rest = (**c)->ReadToEnd();
    EXPECT_TRUE(!rest.ok() || rest->empty());
  }
  ASSERT_TRUE(streaming->SendCall("Test.Echo", 1, Text("still")).ok());
  EXPECT_EQ(ReadReply(*streaming), "Test.Echo 1 |still");
  std::lock_guard l(lines_mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "RPC connection from 127\\.0\\.0\\.1 closed: no request within 300 ms"));
  EXPECT_EQ(server_->refusals().no_request, 2u);
}

TEST_F(ServerTest, HostileStreamsEndOnlyTheirConnection) {
  Start();
  std::mt19937 random(42);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());

  auto message = [](std::string body) {
    return std::string(1, static_cast<char>(body.size())) + body;
  };
  std::string request_definition =  // a Request definition as peers send it
      "\x2f\xff\x81\x03\x01\x01\x07Request\x01\xff\x82\x00\x01\x02\x01\x0dServiceMethod"
      "\x01\x0c\x00\x01\x03Seq\x01\x06\x00\x00\x00"s;
  std::string request_definition_bad_seq = request_definition;
  request_definition_bad_seq[0x2c] = '\x0c';  // Seq as a string: the header cannot decode
  struct Case {
    const char* name;
    std::string bytes;
    bool then_end = false;  // the peer half-closes after the bytes
  } cases[] = {
      {"random bytes", noise},
      {"message longer than the limit", std::string("\xfc\x7f\xff\xff\xff", 5)},
      {"nine-byte count", std::string("\xf7\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10)},
      {"value of an undefined type", std::string("\x03\xff\xc6\x00", 4)},
      {"empty message", std::string("\x00", 1)},
      {"header of the wrong kinds",
       request_definition_bad_seq + std::string("\x07\xff\x82\x01\x02\x41\x42\x00", 8)},
      {"definition with an absurd field count",
       message("\xff\x81\x03\x01\x01\x01\x41\x01\xff\x82\x00\x01\xf8\x7f\xff\xff\xff"
               "\xff\xff\xff\xff"s)},
      {"definition of a predefined id", message("\x0d\x03\x01\x01\x01\x41\x01\x0c\x00\x00\x00"s)},
      {"truncated message, then end", std::string("\x20\xff\x82\x01", 4), true},
  };
  std::unique_ptr<TestClient> bystander = Connect();
  ASSERT_NE(bystander, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<TestClient> c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Send(k.bytes).ok());
    if (k.then_end) c->CloseSend();
    base::Result<std::string> rest = c->ReadToEnd();
    ASSERT_TRUE(rest.ok()) << rest.status().ToString();
    EXPECT_EQ(*rest, "");
    // The connection opened before goes on.
    ASSERT_TRUE(bystander->SendCall("Test.Echo", 3, Text("still")).ok());
    EXPECT_EQ(ReadReply(*bystander), "Test.Echo 3 |still");
  }
  ASSERT_TRUE(WaitForConnections(1));
  ExpectServing();
}

TEST_F(ServerTest, ShutdownClosesOpenConnections) {
  Start();
  std::unique_ptr<TestClient> idle = Connect();
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(WaitForConnections(1));
  server_->Shutdown();
  thread_.join();
  base::Result<std::string> rest = idle->ReadToEnd();
  EXPECT_TRUE(rest.ok() ? rest->empty() : true);
}

// ------------------------------------------------------------ set-up

TEST(ServerSetupTest, ListenFailsOnAPortInUse) {
  ServerOptions options;
  options.address = "127.0.0.1";
  Server first(options);
  ASSERT_TRUE(first.Listen().ok());
  options.port = first.port();
  Server second(options);
  base::Status s = second.Listen();
  EXPECT_EQ(s.message(),
            base::StrCat("listen tcp 127.0.0.1:", first.port(), ": bind: address already in use"));
}

// Connects to the loopback address of `family` and reads the CONNECT answer.
std::string ConnectOver(int family, uint16_t port) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return "no socket";
  timeval limit{10, 0};  // a silent server fails the test, not hangs it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return "no connection";
  std::string request(kConnectedAnswer.size(), '\0');
  if (::send(fd.get(), "CONNECT /_goRPC_ HTTP/1.0\n\n", 27, MSG_NOSIGNAL) != 27) return "no send";
  if (::recv(fd.get(), request.data(), request.size(), MSG_WAITALL) !=
      static_cast<ssize_t>(request.size())) {
    return "no answer";
  }
  return request;
}

TEST(ServerSetupTest, WithoutAnAddressListensOnIPv4AndIPv6) {
  Server server;
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&] { server.Serve(); });
  EXPECT_EQ(ConnectOver(AF_INET, server.port()), kConnectedAnswer);
  base::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  if (probe.valid() && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0) {
    EXPECT_EQ(ConnectOver(AF_INET6, server.port()), kConnectedAnswer);
  }
  server.Shutdown();
  serving.join();
}

TEST(ServerSetupTest, RegisterRejectsBadServices) {
  auto ok = [](Call*) { return base::Status::Ok(); };
  struct Case {
    Service service;
    const char* error;
  } cases[] = {
      {{"", {{"M", &kText, &kText, ok}}}, "rpc.Register: no service name"},
      {{"A.B", {{"M", &kText, &kText, ok}}}, "rpc.Register: service name A.B contains a dot"},
      {{"S", {}}, "rpc.Register: type S has no exported methods of suitable type"},
      {{"S", {{"M", &kText, nullptr, ok}}},
       "rpc.Register: method S.M lacks an argument or reply schema or a body"},
      {{"S", {{"M", &kText, &kText, ok}, {"M", &kText, &kText, ok}}},
       "rpc.Register: method S.M defined twice"},
      {{"Taken", {{"M", &kText, &kText, ok}}}, "rpc: service already defined: Taken"},
  };
  Server server;
  ASSERT_TRUE(server.Register({"Taken", {{"M", &kText, &kText, ok}}}).ok());
  for (Case& c : cases) EXPECT_EQ(server.Register(c.service).message(), c.error);
}

}  // namespace
}  // namespace netrpc
