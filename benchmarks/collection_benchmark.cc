// Whole telemetry collections through the agent's RPC endpoint, against the
// floor of doing only the file-system work.
//
//   collection_benchmark                 runs the benchmarks and prints a summary
//   collection_benchmark --agent <root>  the agent side: serves the agent's
//                                        Handler over <root>'s files on a
//                                        loopback port (prints "listening
//                                        <port>") until stdin closes
//
// Cases: "small" is 10,000 data files of about 1 KiB, "large" 50 files of
// about 2.5 MiB, each a pretty-printed JSON object with nested objects and
// arrays, generated deterministically. The files are written again before
// every iteration, outside the timed region.
//
// Floor/<case>: a plain loop over the same files: opendir/readdir, then
// open/read/close of each file, then unlink of each.
// Collect/<case>: one collection as the peer sees it: dial, CONNECT,
// Handler.GetTelemetryHandler, the whole document received and decoded,
// then a second, empty collection on the same connection. Collections do not
// overlap and the first one holds them off until its files are deleted, so
// the second reply marks the moment the files are gone: the timed region
// covers listing, reading, checking, building, sending and deleting.
//
// The agent side runs in a process of its own (this program, started again
// with --agent), so its peak resident set (VmHWM in /proc/<pid>/status) holds
// only the agent: the endpoint, the method bodies and their buffers, not the
// client's copy of the document nor the generated files. Each Collect case
// gets a fresh agent process, so its peak belongs to that case alone; the
// peak of an idle agent is reported beside it.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef AGENT_HAVE_GOOGLE_BENCHMARK
#include <benchmark/benchmark.h>
#endif

#include "benchmarks/json_gen.h"
#include "platform/env/env.h"
#include "platform/env/paths.h"
#include "platform/env/test_env.h"
#include "platform/gob/gob.h"
#include "platform/log/logger.h"
#include "telemetry/agent/manager/records.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"
#include "tools/rpc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Passes per case; --iterations=N changes it. --verbose prints every pass.
int g_iterations = 8;
bool g_verbose = false;
// Blanks per level in the generated files; --indent=N changes it.
int g_indent = 2;

// ---------------------------------------------------------------------------
// The cases

struct Case {
  const char* name;
  int files;
  size_t file_bytes;
};

constexpr Case kSmall{"small", 10000, 1024};
constexpr Case kLarge{"large", 50, 2560 * 1024};

struct DataSet {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  size_t total_bytes = 0;
};

const DataSet& DataFor(const Case& c) {
  static std::map<std::string, DataSet> sets;
  DataSet& set = sets[c.name];
  if (set.names.empty()) {
    for (int i = 0; i < c.files; ++i) {
      char name[64];
      snprintf(name, sizeof name, "svc-%05d.json", i);
      set.names.push_back(name);
      set.contents.push_back(benchjson::MakeDataFile(static_cast<uint64_t>(i), c.file_bytes, g_indent));
      set.total_bytes += set.contents.back().size();
    }
  }
  return set;
}

void Die(const std::string& what) {
  std::cerr << "collection_benchmark: " << what << ": " << strerror(errno) << "\n";
  std::exit(2);
}

void WriteFiles(const std::string& dir, const DataSet& set) {
  for (size_t i = 0; i < set.names.size(); ++i) {
    const std::string path = dir + set.names[i];
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + path);
    const std::string& data = set.contents[i];
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) Die("write " + path);
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------
// The floor: list, read, delete, nothing else.

// Returns the bytes read.
size_t FloorPass(const std::string& dir) {
  std::vector<std::string> paths;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) Die("opendir " + dir);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR) continue;
    paths.push_back(dir + e->d_name);
  }
  ::closedir(d);
  static std::string buffer(4 << 20, '\0');
  size_t total = 0;
  for (const std::string& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open " + path);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) Die("read " + path);
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0) Die("unlink " + path);
  }
  return total;
}

// ---------------------------------------------------------------------------
// The agent side, in a process of its own.

// With --verbose: the agent's method bodies, timed. The body builds the
// reply; sending it and deleting the files follow.
class TimedMethods : public agent::HandlerMethods {
 public:
  explicit TimedMethods(agent::HandlerMethods& inner) : inner_(inner) {}
  agent::MethodOutcome GetTelemetryHandler(const agent::GetHealthReq& req) override {
    const Clock::time_point start = Clock::now();
    agent::MethodOutcome out = inner_.GetTelemetryHandler(req);
    if (!out.reply.JsonBytes.empty()) {
      fprintf(stderr, "  agent: document of %.1f MiB built in %.2f ms\n",
              static_cast<double>(out.reply.JsonBytes.size()) / (1 << 20),
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return out;
  }
  agent::MethodOutcome TelemetryOptInHandler(const agent::OptInReq& req) override {
    return inner_.TelemetryOptInHandler(req);
  }
  agent::MethodOutcome UpdateAgentConfig(const agent::AgtPelInfo& req) override {
    return inner_.UpdateAgentConfig(req);
  }

 private:
  agent::HandlerMethods& inner_;
};

int RunAgent(const std::string& root, bool verbose) {
  env::Env& env = env::RealEnv();
  env::Paths paths = env::Paths::RootedAt(root);
  logging::Logger log([&env] { return env.Now(); });
  // As at the agent's start-up: the log goes to its file (each call opens
  // it again).
  if (base::Result<base::UniqueFd> fd = env.OpenForAppend(paths.log_file, 0644); fd.ok()) {
    log.SetDestination(std::move(*fd));
  }
  telemetry::Context ctx{&env, &log, paths};
  agent::AgentState state;
  state.set_server_guid(kGuid);
  agent::AgentMethods methods(ctx, state, [](const std::string&, const std::string&) {});
  agent::RpcServerControl control;
  agent::RpcServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  TimedMethods timed(methods);
  options.methods = verbose ? static_cast<agent::HandlerMethods*>(&timed) : &methods;
  options.control = &control;
  std::thread server([&] { agent::setUpRPCServer(ctx, state, options); });
  uint16_t port = control.WaitUntilListening();
  std::cout << "listening " << port << std::endl;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  control.Stop();
  server.join();
  return port != 0 ? 0 : 1;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Die("readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

// The agent process; it ends when this object goes.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& root) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    const std::string self = SelfPath();
    pid_ = ::fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const char* argv[] = {self.c_str(), "--agent", root.c_str(), g_verbose ? "--verbose" : nullptr,
                            nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) Die("agent did not start: \"" + line + "\"");
    port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
  }
  ~AgentProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  uint16_t port() const { return port_; }

  // The process's peak resident set so far, in bytes.
  size_t PeakRss() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// One collection as the peer sees it.

struct Collected {
  size_t document_bytes = 0;
  size_t entries = 0;
};

// Calls Handler.GetTelemetryHandler into *reply (JsonBytes empty when the
// agent had no file), or exits on any failure.
void Collect(ctl::RpcClient& client, gob::Record* reply) {
  gob::Record arg(agent::GetHealthReqSchema());
  base::Result<ctl::CallResult> r = client.Call("Handler.GetTelemetryHandler", arg, reply);
  if (!r.ok()) Die("call: " + r.status().message());
  if (!r->error.empty()) Die("call failed: " + r->error);
  if (reply->GetInt("HttpRespCode") != 200) {
    Die("collection answered " + std::to_string(reply->GetInt("HttpRespCode")));
  }
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Times one whole collection; *out describes what arrived.
double TimedCollection(uint16_t port, Collected* out) {
  ctl::ClientOptions options;
  gob::Record document(agent::RPCRespSchema());
  gob::Record rest(agent::RPCRespSchema());
  const Clock::time_point start = Clock::now();
  base::Result<std::unique_ptr<ctl::RpcClient>> client =
      ctl::RpcClient::Dial("127.0.0.1:" + std::to_string(port), options);
  if (!client.ok()) Die("dial: " + client.status().message());
  Collect(**client, &document);
  // Waits for the first collection's deletions (see the top of the file).
  Collect(**client, &rest);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!rest.GetString("JsonBytes").empty()) Die("a second collection found files");
  out->document_bytes = document.GetString("JsonBytes").size();
  out->entries = Count(document.GetString("JsonBytes"), "\"ServiceTelemetryInfo\": ");
  return seconds;
}

bool DirIsEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

// ---------------------------------------------------------------------------
// Results and the summary

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// CPU time this process (the peer's side) has used.
double CpuSeconds() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Figures {
  double seconds_sum = 0;
  double seconds_min = 1e300;
  int iterations = 0;
  size_t input_bytes = 0;
  size_t document_bytes = 0;
  size_t peak_rss = 0;
  size_t idle_rss = 0;
  double first_seconds = 0;  // the uncounted first collection

  void Add(double s) {
    seconds_sum += s;
    seconds_min = std::min(seconds_min, s);
    ++iterations;
  }
  double mean() const { return iterations > 0 ? seconds_sum / iterations : 0; }
};

std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> results;
  return results;
}

// The agent's files, below a temporary directory removed at exit.
const env::TempDir& BenchRoot() {
  static const env::TempDir dir;
  return dir;
}

const env::Paths& BenchPaths() {
  static const env::Paths paths = [] {
    env::Paths p = env::Paths::RootedAt(BenchRoot().path());
    env::MakeParentDirs(p);
    ::mkdir(p.data_dir.c_str(), 0755);
    return p;
  }();
  return paths;
}

// Runs `iterations` floor passes over case `c`, after one pass that is not
// counted (as for the collections), calling `record` with each pass's
// seconds.
template <typename Record>
void RunFloor(const Case& c, int iterations, Record record) {
  const DataSet& set = DataFor(c);
  const std::string& dir = BenchPaths().data_dir;
  Figures& f = Results()[std::string("Floor/") + c.name];
  f.input_bytes = set.total_bytes;
  for (int i = -1; i < iterations; ++i) {
    WriteFiles(dir, set);
    const Clock::time_point start = Clock::now();
    size_t read = FloorPass(dir);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (read != set.total_bytes) Die("floor read a different amount");
    if (g_verbose) fprintf(stderr, "floor/%s pass %d: %.2f ms\n", c.name, i, seconds * 1e3);
    if (i < 0) continue;
    f.Add(seconds);
    record(seconds);
  }
}

// Runs `iterations` collections of case `c` on a fresh agent, after a first
// one that is not counted but reported: it pays for what a long-running
// agent has already done once (the allocator's first growth, the kernel's
// first huge pages) and for the peer's first receiving buffers.
template <typename Record>
void RunCollect(const Case& c, int iterations, Record record) {
  const DataSet& set = DataFor(c);
  const env::Paths& paths = BenchPaths();
  Figures& f = Results()[std::string("Collect/") + c.name];
  f.input_bytes = set.total_bytes;
  AgentProcess agent(BenchRoot().path());
  f.idle_rss = agent.PeakRss();
  for (int i = -1; i < iterations; ++i) {
    WriteFiles(paths.data_dir, set);
    Collected got;
    const double cpu_before = CpuSeconds();
    const double seconds = TimedCollection(agent.port(), &got);
    const double client_cpu = CpuSeconds() - cpu_before;
    if (got.entries != set.names.size()) {
      Die("document holds " + std::to_string(got.entries) + " entries, not " +
          std::to_string(set.names.size()));
    }
    if (!DirIsEmpty(paths.data_dir)) Die("files left behind");
    f.document_bytes = got.document_bytes;
    if (g_verbose) {
      fprintf(stderr, "collect/%s pass %d: %.2f ms (client CPU %.2f ms), agent peak so far %.1f MiB\n",
              c.name, i, seconds * 1e3, client_cpu * 1e3, MiB(agent.PeakRss()));
    }
    if (i < 0) {
      f.first_seconds = seconds;
      continue;
    }
    f.Add(seconds);
    record(seconds);
  }
  f.peak_rss = agent.PeakRss();
}

void PrintSummary() {
  auto& r = Results();
  auto have = [&](const std::string& k) { return r.count(k) && r[k].iterations > 0; };
  printf("\nCollection summary (%d counted passes per case, after one uncounted)\n", g_iterations);
  for (const Case* c : {&kSmall, &kLarge}) {
    const std::string floor_key = std::string("Floor/") + c->name;
    const std::string collect_key = std::string("Collect/") + c->name;
    if (!have(floor_key) && !have(collect_key)) continue;
    const size_t input = DataFor(*c).total_bytes;
    printf("  %s: %d files, %.2f MiB of input\n", c->name, c->files, MiB(input));
    if (have(floor_key)) {
      const Figures& f = r[floor_key];
      printf("    floor       mean %9.2f ms  min %9.2f ms  %8.1f MB/s\n", f.mean() * 1e3,
             f.seconds_min * 1e3, input / f.mean() / 1e6);
    }
    if (have(collect_key)) {
      const Figures& f = r[collect_key];
      printf("    collection  mean %9.2f ms  min %9.2f ms  %8.1f MB/s  (first, uncounted: %.2f ms)\n",
             f.mean() * 1e3, f.seconds_min * 1e3, input / f.mean() / 1e6, f.first_seconds * 1e3);
      printf("    document %.2f MiB (%.2fx the input); agent peak RSS %.1f MiB = %.2fx the input,"
             " %.2fx the document (idle agent: %.1f MiB)\n",
             MiB(f.document_bytes), static_cast<double>(f.document_bytes) / input,
             MiB(f.peak_rss), static_cast<double>(f.peak_rss) / input,
             static_cast<double>(f.peak_rss) / f.document_bytes, MiB(f.idle_rss));
    }
  }
  if (have("Floor/small") && have("Collect/small")) {
    const double ratio = r["Collect/small"].mean() / r["Floor/small"].mean();
    const double best = r["Collect/small"].seconds_min / r["Floor/small"].seconds_min;
    printf("  (a) small files: collection / floor = %.2fx (of the minima %.2fx); target <= 2x: %s\n",
           ratio, best, ratio <= 2.0 ? "met" : "NOT met");
  }
  if (have("Collect/large")) {
    const Figures& f = r["Collect/large"];
    const size_t input = DataFor(kLarge).total_bytes;
    const double mbps = input / f.mean() / 1e6;
    printf("  (b) large files: %.1f MB/s of input end to end (best pass %.1f MB/s); target >= 300 MB/s: %s\n",
           mbps, input / f.seconds_min / 1e6, mbps >= 300 ? "met" : "NOT met");
    const double limit = 2.5 * static_cast<double>(input) + 10.0 * (1 << 20);
    printf("      agent peak RSS %.1f MiB; target < 2.5 x %.1f MiB + 10 MiB = %.1f MiB: %s\n",
           MiB(f.peak_rss), MiB(input), limit / (1 << 20), f.peak_rss < limit ? "met" : "NOT met");
  }
  fflush(stdout);
}

#ifdef AGENT_HAVE_GOOGLE_BENCHMARK

void SetCounters(benchmark::State& state, const Case& c, const std::string& key) {
  const Figures& f = Results()[key];
  state.SetBytesProcessed(static_cast<int64_t>(f.input_bytes) * state.iterations());
  state.counters["files"] = c.files;
  if (f.peak_rss > 0) {
    state.counters["agent_peak_MiB"] = MiB(f.peak_rss);
    state.counters["peak_per_input"] = static_cast<double>(f.peak_rss) / f.input_bytes;
  }
}

void BM_Floor(benchmark::State& state, const Case* c) {
  DataFor(*c);
  // One iteration of the loop is one pass; RunFloor does them all.
  int left = static_cast<int>(state.max_iterations);
  std::vector<double> times;
  RunFloor(*c, left, [&](double s) { times.push_back(s); });
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
  SetCounters(state, *c, std::string("Floor/") + c->name);
}

void BM_Collect(benchmark::State& state, const Case* c) {
  DataFor(*c);
  std::vector<double> times;
  RunCollect(*c, static_cast<int>(state.max_iterations), [&](double s) { times.push_back(s); });
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
  SetCounters(state, *c, std::string("Collect/") + c->name);
}

void Register() {
  for (const Case* c : {&kSmall, &kLarge}) {
    benchmark::RegisterBenchmark((std::string("BM_Floor/") + c->name).c_str(), BM_Floor, c)
        ->Iterations(g_iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Collect/") + c->name).c_str(), BM_Collect, c)
        ->Iterations(g_iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--agent") return RunAgent(argv[2], argc > 3);
  // The peer's side is not what is measured: keep the memory it frees (the
  // received documents) for its next collection rather than handing it back
  // to the system and faulting it in again. The agent process keeps the
  // allocator's defaults.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  // Our own flag goes before the library sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind("--iterations=", 0) == 0) {
      g_iterations = std::max(1, std::atoi(argv[i] + 13));
    } else if (arg.rfind("--indent=", 0) == 0) {
      g_indent = std::max(0, std::atoi(argv[i] + 9));
    } else if (arg == "--verbose") {
      g_verbose = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
#ifdef AGENT_HAVE_GOOGLE_BENCHMARK
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#else
  auto ignore = [](double) {};
  for (const Case* c : {&kSmall, &kLarge}) {
    RunFloor(*c, g_iterations, ignore);
    RunCollect(*c, g_iterations, ignore);
  }
#endif
  PrintSummary();
  return 0;
}
