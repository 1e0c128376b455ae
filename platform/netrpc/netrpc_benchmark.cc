// Throughput of small calls and the cost of idle connections.
//
//   netrpc_benchmark                 runs the benchmarks
//   netrpc_benchmark --serve         serves Handler on a loopback port (prints
//                                    "listening <host:port>") until stdin closes
//
// InProcess/*: this server and a C++ client in one process.
// GoPeer/<server>/<connections>: the Go net/rpc client (tests/goclient,
// "bench") against this server (server 0, a child process) or a plain Go
// net/rpc server doing the same work (server 1), each call
// Handler.TelemetryOptInHandler answered with HttpRespCode 200.
// Idle/<server>: memory and threads of the server process with 1,000 idle
// RPC connections open.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/child_process.h"
#include "platform/netrpc/server.h"
#include "platform/netrpc/test_client.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGoClient = GOCLIENT;  // empty when Go is missing

const gob::StructSchema kGetHealthReq{"GetHealthReq", {{"RunID", gob::Kind::kUint}}};
const gob::StructSchema kOptInReq{"OptInReq", {{"OptInInfo", gob::Kind::kString}}};
const gob::StructSchema kAgtSpecInfo{"AgtSpecInfo", {{"AgtPort", gob::Kind::kString}}};
// kAgtSpecInfo is passed by address. It is defined above, so it is already constructed when this
// initializer runs.
const gob::StructSchema kAgtPelInfo{"AgtPelInfo", {{"Asi", gob::Kind::kStruct, &kAgtSpecInfo}}};
const gob::StructSchema kRPCResp{"RPCResp",
                                 {{"Err", gob::Kind::kBool},
                                  {"HttpErrorCode", gob::Kind::kString},
                                  {"HttpOrigErr", gob::Kind::kInterface},
                                  {"HttpErrorMessage", gob::Kind::kString},
                                  {"HttpRespCode", gob::Kind::kInt},
                                  {"JsonBytes", gob::Kind::kBytes}}};
const gob::StructSchema kRequest{
    "Request", {{"ServiceMethod", gob::Kind::kString}, {"Seq", gob::Kind::kUint}}};

netrpc::Service BenchService() {
  // Does next to no work, so the benchmarks mostly measure the transport and the coding. The 200
  // is what PipelinedCalls looks for in each reply.
  auto ok = [](netrpc::Call* call) {
    call->reply().SetInt("HttpRespCode", 200);
    return base::Status::Ok();
  };
  return netrpc::Service{"Handler",
                         {{"GetTelemetryHandler", &kGetHealthReq, &kRPCResp, ok},
                          {"TelemetryOptInHandler", &kOptInReq, &kRPCResp, ok},
                          {"UpdateAgentConfig", &kAgtPelInfo, &kRPCResp,
                           [](netrpc::Call*) { return base::Status::Ok(); }}}};
}

// A server on a loopback port, run on a thread of its own.
class LocalServer {
 public:
  LocalServer() {
    netrpc::ServerOptions options;
    options.address = "127.0.0.1";
    server_ = std::make_unique<netrpc::Server>(std::move(options));
    // Listening is done before the thread starts, so port() can be used as soon as the constructor
    // returns. A failed setup aborts, since no measurement could follow.
    if (!server_->Register(BenchService()).ok() || !server_->Listen().ok()) std::abort();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~LocalServer() {
    // Shutdown must come before the join, because the thread stays in Serve until then. The join
    // in turn keeps the server alive until Serve has returned.
    server_->Shutdown();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<netrpc::Server> server_;
  std::thread thread_;
};

// `calls` calls of Handler.TelemetryOptInHandler as one byte string.
std::string EncodeCalls(int calls) {
  // One encoder writes all the calls, because a gob stream describes each type only once. The
  // bytes therefore have to be sent whole, from the start of a new connection.
  gob::Encoder encoder;
  gob::Record header(kRequest);
  gob::Record arg(kOptInReq);
  arg.SetString("OptInInfo", "yes");
  header.SetString("ServiceMethod", "Handler.TelemetryOptInHandler");
  std::string out;
  for (int i = 0; i < calls; ++i) {
    // Only the sequence number changes from call to call; the header goes out first and its
    // argument right after it.
    header.SetUint("Seq", static_cast<uint64_t>(i));
    encoder.Encode(header, &out);
    encoder.Encode(arg, &out);
  }
  return out;
}

// Sends `calls` pipelined calls on a fresh connection while reading the
// replies; returns false on any failure.
bool PipelinedCalls(uint16_t port, const std::string& stream, int calls) {
  base::Result<std::unique_ptr<netrpc::TestClient>> c = netrpc::TestClient::Connect(port);
  if (!c.ok()) return false;
  netrpc::TestClient& client = **c;
  // Sending needs its own thread: if replies were read only after everything was sent, both sides
  // could fill their socket buffers and block on each other. The result of Send is dropped because
  // a failed send shows up as a missing reply.
  std::thread writer([&] { (void)client.Send(stream); });
  gob::Record body(kRPCResp);
  bool ok = true;
  for (int i = 0; i < calls && ok; ++i) {
    base::Result<netrpc::TestClient::ReplyHeader> reply = client.ReadReply(&body);
    // The order of the tests matters, as the reply may be read only when it is ok. The first bad
    // one ends the loop.
    ok = reply.ok() && reply->error.empty() && body.GetInt("HttpRespCode") == 200;
  }
  // The writer uses client and stream by reference, so it must end before this function returns.
  writer.join();
  return ok;
}

void BM_InProcessPipelinedOneConnection(benchmark::State& state) {
  // Started once, outside the timed loop. Each iteration still opens a fresh connection, which the
  // prepared stream needs.
  LocalServer server;
  constexpr int kCalls = 20000;
  const std::string stream = EncodeCalls(kCalls);
  for (auto _ : state) {
    if (!PipelinedCalls(server.port(), stream, kCalls)) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
// Real time is used because the work is spread over the server and writer threads, which the CPU
// time of the benchmark thread would miss.
BENCHMARK(BM_InProcessPipelinedOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcess50Connections(benchmark::State& state) {
  LocalServer server;
  constexpr int kConnections = 50;
  constexpr int kCalls = 1000;
  const std::string stream = EncodeCalls(kCalls);
  for (auto _ : state) {
    // Atomic because any of the client threads may clear it; none sets it back to true.
    std::atomic<bool> ok{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&] {
        if (!PipelinedCalls(server.port(), stream, kCalls)) ok = false;
      });
    }
    // All clients are joined before ok is read and before it goes out of scope. One iteration is
    // 50 * 1000 = 50,000 calls.
    for (std::thread& t : clients) t.join();
    if (!ok) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kCalls);
}
BENCHMARK(BM_InProcess50Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ child processes

// A server process: ours (kind 0) or the Go one (kind 1); sets *address.
std::unique_ptr<env::PipedChild> StartServer(int kind, std::string* address) {
  // Kind 0 starts this same binary again with --serve, so the server's memory and threads can be
  // read apart from those of the benchmark.
  std::unique_ptr<env::PipedChild> server =
      kind == 0 ? env::PipedChild::Start({env::SelfPath(), "--serve"})
                : env::PipedChild::Start({kGoClient, "serve", "0"});
  if (!server) return nullptr;
  std::string line = server->ReadLine();  // "listening <address>"
  // The prefix is 10 characters long, which is where the address starts. Any other line, including
  // an empty one, counts as a failed start.
  if (line.rfind("listening ", 0) != 0) return nullptr;
  *address = line.substr(10);
  return server;
}

// VmRSS in kB and Threads of a process.
std::pair<double, double> MemoryAndThreads(pid_t pid) {
  // If the file cannot be opened, the loop reads nothing and both figures stay 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, threads = 0;
  for (std::string line; std::getline(status, line);) {
    // stod skips the blanks after the label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stod(line.substr(8));
  }
  return {rss, threads};
}

bool HaveGoClient() { return kGoClient[0] != '\0' && ::access(kGoClient, X_OK) == 0; }

void BM_GoPeer(benchmark::State& state) {
  if (!HaveGoClient()) return state.SkipWithError("the Go peer was not built");
  const int kind = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  // One connection makes 100,000 calls; fifty make 50 * 4,000 = 200,000 together.
  const int per_connection = connections == 1 ? 100000 : 4000;
  const int window = connections == 1 ? 128 : 16;
  std::string address;
  std::unique_ptr<env::PipedChild> server = StartServer(kind, &address);
  if (!server) return state.SkipWithError("server did not start");
  double rate = 0;
  for (auto _ : state) {
    std::unique_ptr<env::PipedChild> peer =
        env::PipedChild::Start({kGoClient, address, "bench", std::to_string(connections),
                                std::to_string(per_connection), std::to_string(window)});
    std::string line = peer->ReadLine();  // "calls=... calls_per_second=N"
    size_t at = line.find("calls_per_second=");
    // A rate counts only if the client also reports no failures.
    if (at == std::string::npos || line.find("failures=0") == std::string::npos) {
      return state.SkipWithError(("bench failed: " + line).c_str());
    }
    // "calls_per_second=" has 17 characters, so the number starts there. The rate is the client's
    // own figure, since the time measured here also includes starting the client process.
    rate = std::stod(line.substr(at + 17));
  }
  state.counters["calls_per_second"] = rate;
  // Read while the server is still running, after the load has ended.
  auto [rss, threads] = MemoryAndThreads(server->pid());
  state.counters["server_rss_kB"] = rss;
  state.counters["server_threads"] = threads;
  state.SetLabel(kind == 0 ? "this server" : "Go net/rpc server");
}
// Four runs, each server with 1 and with 50 connections. A single iteration is fixed because each
// one is already a complete client run.
BENCHMARK(BM_GoPeer)
    ->ArgsProduct({{0, 1}, {1, 50}})
    ->ArgNames({"server", "conns"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Idle(benchmark::State& state) {
  if (!HaveGoClient()) return state.SkipWithError("the Go peer was not built");
  const int kind = static_cast<int>(state.range(0));
  constexpr int kConnections = 1000;
  std::string address;
  std::unique_ptr<env::PipedChild> server = StartServer(kind, &address);
  if (!server) return state.SkipWithError("server did not start");
  // The baseline is taken before any connection is open, so that the server's own footprint can be
  // subtracted.
  auto [rss_before, threads_before] = MemoryAndThreads(server->pid());
  double rss = 0, threads = 0;
  for (auto _ : state) {
    std::unique_ptr<env::PipedChild> peer =
        env::PipedChild::Start({kGoClient, address, "idle", std::to_string(kConnections)});
    if (peer->ReadLine() != "open") return state.SkipWithError("connections did not open");
    std::this_thread::sleep_for(300ms);  // let the server settle
    // Has to be read before the client's input is closed, while the peer still holds its
    // connections open.
    std::tie(rss, threads) = MemoryAndThreads(server->pid());
    peer->CloseInput();
  }
  state.counters["rss_kB_before"] = rss_before;
  state.counters["rss_kB_with_idle"] = rss;
  // The figures are in kB: growth of 8,000 kB over 1,000 connections gives 8,192 bytes for each.
  state.counters["bytes_per_idle_connection"] = (rss - rss_before) * 1024 / kConnections;
  state.counters["threads_before"] = threads_before;
  state.counters["threads_with_idle"] = threads;
  state.SetLabel(kind == 0 ? "this server" : "Go net/rpc server");
}
BENCHMARK(BM_Idle)->Arg(0)->Arg(1)->ArgName("server")->Iterations(1)->Unit(benchmark::kMillisecond);

int Serve() {
  // Room for a thousand connections and more.
  rlimit limit;
  // Each connection takes a descriptor, so the soft limit is raised to the hard one. If that
  // fails, the server runs on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  netrpc::ServerOptions options;
  options.address = "127.0.0.1";
  netrpc::Server server(std::move(options));
  if (!server.Register(BenchService()).ok() || !server.Listen().ok()) return 1;
  // StartServer waits for this line. It is printed after Listen, so the port is already bound, and
  // endl flushes it, since output to a pipe would otherwise sit in a buffer.
  std::cout << "listening 127.0.0.1:" << server.port() << std::endl;
  std::thread stopper([&] {
    char c;
    // The bytes themselves are ignored. read gives 0 once the other end of stdin is closed, so
    // this process also stops when its parent goes away.
    while (::read(0, &c, 1) > 0) {
    }
    server.Shutdown();
  });
  // Blocks until the stopper thread calls Shutdown, which is why the two need separate threads.
  server.Serve();
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, as this mode runs no benchmarks.
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
