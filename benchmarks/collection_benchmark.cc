// Whole telemetry collections through the agent's RPC endpoint, against the
// floor of doing only the file-system work.
//
//   collection_benchmark [flags]         runs the cases and prints a summary
//     --iterations=N   counted turns per case (default 8; the huge and deep
//                      cases take at most 3)
//     --indent=N       blanks per level in the generated files (default 2; 0:
//                      compact)
//     --verbose        every turn's figures, and the agent's time to read and
//                      check the files of each document
//     --repeat=N       turns of the repeated cases, each reported (default 5)
//     --idle-turns=N   collections of the "idle" case after idle (default 3)
//     --idle-seconds=S the agent's idle time before each of them (default
//                      30, the figure to quote; less for a quick look)
//     and Google Benchmark's flags (--benchmark_filter=large, ...)
//   collection_benchmark --agent <root>  the agent side: serves the agent's
//                                        Handler over <root>'s files on a
//                                        loopback port (prints "listening
//                                        <port>") until stdin closes
//
// Cases: "small" is 10,000 data files of about 1 KiB, "large" 50 files of
// about 2.5 MiB, "huge" one file of about 180 MB, each a pretty-printed JSON
// object with nested objects and arrays, generated deterministically; "deep"
// is one file of about 20 KB nested 9,990 levels deep (its document is about
// 400 MB); "many" is 200,000 files of about 25 bytes with names of 180
// bytes (about 5 MB of data, a document of about 27 MB), more than one
// collection takes: the agent's memory must follow the data, not the
// number of entries. The files are written again before every timed pass,
// outside the timed region.
//
// Two cases report every turn rather than a mean, since what they show is
// how turns differ: "idle" is 50 files of about 3.3 MB collected back to
// back --repeat times and then --idle-turns times more, each after
// --idle-seconds of idle (the pools' threads have ended, the heap has gone
// back to the system: what a peer collecting minutes apart meets);
// "repeat" is the "many" case's 200,000 small files, written and collected
// (in four collections) --repeat times. Each turn's wall time, the agent's
// CPU time, its peak resident set during the turn (VmHWM, reset before it
// through /proc/<pid>/clear_refs) and its private memory (RssAnon) once the
// files are deleted are given as ratios against the median of the back to
// back turns, against the floor and against the Go server.
//
// The Go server (the Go peer's "servedata": a plain Go net/rpc server that
// lists, reads, checks with encoding/json, indents the document and deletes
// the files in one call) collects the same files as many times, for the
// cases that name it and where Go is built, in a block of turns before the
// agent's (see RunCase).
//
// Each turn times:
//
// - the floor: a plain loop over the files: opendir/readdir, then
//   open/read/close of each file into one reused buffer, then unlink of each;
// - one collection as the peer sees it: dial, CONNECT,
//   Handler.GetTelemetryHandler, the whole document received and decoded.
//   It covers listing, taking (a rename into staging), reading, checking,
//   generating, sending and receiving. The peer then closes in order, which
//   the agent takes as the delivery: the time until it has deleted the
//   files (its staging holds no collection) is reported beside, and with it
//   the whole cycle against the floor, which deletes too. Where one
//   collection leaves files for the next, the peer collects again until
//   the data directory is empty; the turn counts them all.
//
// For "huge" and "deep" the rate at which the agent generates the document
// is measured besides, in this process: the collection's method body, then
// its document taken 256 KiB at a time as the connection takes it
// (borrowed from the thread that generates a large document).
//
// Memory: the agent side runs in a process of its own (this program, started
// again with --agent, a fresh one per case), so its peak resident set (VmHWM
// in /proc/<pid>/status, read before it ends) holds only the agent: the
// endpoint, the method bodies and their buffers, not the peer's copy of the
// document nor the generated files. The peak of the idle agent is reported
// beside it, and so are its resident set once the last turn is done and
// the CPU time it used per turn (utime and stime in /proc/<pid>/stat).
//
// The peer (this process) keeps the memory it frees for its next collection,
// so that after the first turn its receiving buffers are warm; the agent
// sets its heap up as the shipped agent does (memory::SetUpAllocator).

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef AGENT_HAVE_GOOGLE_BENCHMARK
#include <benchmark/benchmark.h>
#endif

#include "benchmarks/bench_agent.h"
#include "benchmarks/json_gen.h"
#include "platform/env/child_process.h"
#include "platform/env/env.h"
#include "platform/env/test_env.h"
#include "platform/gob/gob.h"
#include "platform/log/logger.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/methods/collection.h"
#include "telemetry/agent/records/record_schemas.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"
#include "telemetry/common/paths.h"
#include "telemetry/common/timing.h"
#include "tests/util/test_context.h"
#include "tools/rpc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Passes per case; --iterations=N changes it. --verbose prints every pass.
int g_iterations = 8;
bool g_verbose = false;
// Blanks per level in the generated files; --indent=N changes it.
int g_indent = 2;
// The repeated cases' turns, and the "idle" case's turns after idle and
// the idle time before each.
int g_repeat = 5;
int g_idle_turns = 3;
double g_idle_seconds = 30;
constexpr const char* kGoClient = GOCLIENT;  // empty when Go is missing

// ---------------------------------------------------------------------------
// The cases

struct Case {
  const char* name;
  int files;
  size_t file_bytes;
  int deep_levels = 0;  // > 0: one file nested this deep instead
  int max_iterations = 1 << 20;
  size_t name_bytes = 0;  // > 0: names this long and tiny files
  bool per_turn = false;  // --repeat turns, each reported
  bool idle = false;      // then --idle-turns more, each after idle
  bool go = false;        // the Go server collects the same files too
};

constexpr Case kSmall{.name = "small", .files = 10000, .file_bytes = 1024, .go = true};
constexpr Case kLarge{.name = "large", .files = 50, .file_bytes = 2560 * 1024, .go = true};
constexpr Case kHuge{.name = "huge", .files = 1, .file_bytes = 180'000'000, .max_iterations = 3};
constexpr Case kDeep{
    .name = "deep", .files = 1, .file_bytes = 0, .deep_levels = 9990, .max_iterations = 3};
constexpr Case kMany{
    .name = "many", .files = 200000, .file_bytes = 25, .max_iterations = 2, .name_bytes = 180};
constexpr Case kIdle{.name = "idle",
                     .files = 50,
                     .file_bytes = 3'300'000,
                     .per_turn = true,
                     .idle = true,
                     .go = true};
constexpr Case kRepeat{.name = "repeat",
                       .files = 200000,
                       .file_bytes = 25,
                       .name_bytes = 180,
                       .per_turn = true,
                       .go = true};
constexpr const Case* kCases[] = {&kSmall, &kLarge, &kHuge, &kDeep, &kMany, &kIdle, &kRepeat};

struct DataSet {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  size_t total_bytes = 0;
};

// A data file nested `levels` deep (the top-level object is the first).
std::string DeepFile(int levels) {
  return R"({"UMXService":"deep","timestamp":1700000000,"x":)" +
         std::string(static_cast<size_t>(levels - 1), '[') +
         std::string(static_cast<size_t>(levels - 1), ']') + "}";
}

const DataSet& DataFor(const Case& c) {
  static std::map<std::string, DataSet> sets;
  // The repeated case collects the "many" case's files.
  DataSet& set = sets[&c == &kRepeat ? kMany.name : c.name];
  if (set.names.empty()) {
    for (int i = 0; i < c.files; ++i) {
      char name[64];
      snprintf(name, sizeof name, "svc-%06d", i);
      if (c.name_bytes > 0) {
        const std::string prefix = name;
        set.names.push_back(prefix + std::string(c.name_bytes - 5 - prefix.size(), '-') + ".json");
        snprintf(name, sizeof name, R"({"UMXService":"m%06d"})", i);
        set.contents.push_back(name);
        set.total_bytes += set.contents.back().size();
        continue;
      }
      snprintf(name, sizeof name, "svc-%05d.json", i);
      set.names.push_back(name);
      set.contents.push_back(c.deep_levels > 0 ? DeepFile(c.deep_levels)
                                               : benchjson::MakeDataFile(static_cast<uint64_t>(i),
                                                                         c.file_bytes, g_indent));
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
    const size_t size = out.document ? out.document->size() : out.reply.JsonBytes.size();
    if (size > 0) {
      fprintf(stderr, "  agent: files read and checked for a document of %.1f MiB in %.2f ms\n",
              static_cast<double>(size) / (1 << 20),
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
  bench::AgentContext agent(root);
  agent::AgentState state;
  state.set_server_guid(kGuid);
  agent::AgentMethods methods(agent.ctx(), state, [](const std::string&, const std::string&) {});
  TimedMethods timed(methods);
  agent::HandlerMethods& served = verbose ? static_cast<agent::HandlerMethods&>(timed) : methods;
  return bench::ServeUntilInputCloses(agent.ctx(), served);
}

// A server process, the agent or the Go server, that prints "listening
// [host:]<port>" once it listens; it ends when this object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& argv) {
    child_ = env::PipedChild::Start(argv);
    if (!child_) Die("cannot start " + argv[0]);
    const std::string line = child_->ReadLine();
    if (line.rfind("listening ", 0) != 0) Die(argv[0] + " did not start: \"" + line + "\"");
    const size_t colon = line.rfind(':');
    port_ =
        static_cast<uint16_t>(std::stoi(line.substr(colon == std::string::npos ? 10 : colon + 1)));
  }

  uint16_t port() const { return port_; }

  // The process's peak resident set so far, in bytes.
  size_t PeakRss() const { return StatusFigure("VmHWM:"); }
  // Its resident set now, in bytes.
  size_t Rss() const { return StatusFigure("VmRSS:"); }
  // Its private memory now (anonymous pages resident), in bytes.
  size_t Private() const { return StatusFigure("RssAnon:"); }
  // Starts the peak resident set again from the resident set now.
  void ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(child_->pid()) + "/clear_refs") << "5";
  }

  // The CPU time it has used, user and system, in seconds.
  double CpuSeconds() const {
    return (StatField(14) + StatField(15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // The page faults it has taken that read nothing from disk (all its
  // threads, live and ended).
  double MinorFaults() const { return StatField(10); }

 private:
  // Field `n` (from 3: the fields after the command's ")") of
  // /proc/<pid>/stat.
  double StatField(int n) const {
    std::ifstream stat("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n && fields >> field; ++i) {
      if (i == n) return std::stod(field);
    }
    return 0;
  }

  size_t StatusFigure(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    }
    return 0;
  }

  std::unique_ptr<env::PipedChild> child_;
  uint16_t port_ = 0;
};

// The agent side of this program, a fresh process.
std::vector<std::string> AgentArgv(const std::string& root) {
  std::vector<std::string> argv{bench::SelfPath(), "--agent", root};
  if (g_verbose) argv.push_back("--verbose");
  return argv;
}

// The Go server over `dir`, or null where Go was not built.
std::unique_ptr<ServerProcess> StartGoServer(const std::string& dir) {
  if (kGoClient[0] == '\0' || ::access(kGoClient, X_OK) != 0) return nullptr;
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{kGoClient, "servedata", "0", dir});
}

// ---------------------------------------------------------------------------
// One collection as the peer sees it.

struct Collected {
  size_t document_bytes = 0;
  size_t entries = 0;
  int collections = 0;
  double settled_seconds = 0;  // from the peer's close until the files are deleted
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

// Returns once the agent's staging holds no collection: it removes a
// collection's folder once its files are deleted. (Watching every deletion
// with inotify would slow the deletions themselves down.)
void WaitSettled(const std::string& staging) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(600);
  while (!DirIsEmpty(staging) && ::access(staging.c_str(), F_OK) == 0) {
    if (Clock::now() > give_up) Die("the data files were not deleted");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Times whole collections of the files in `dir` as the peer sees them,
// until it has each document, until `dir` is empty; *out describes what
// arrived, and how long the agent took to delete the files once the peer
// had closed.
double TimedCollection(uint16_t port, const std::string& dir, const std::string& staging,
                       Collected* out) {
  ctl::ClientOptions options;
  double seconds = 0;
  *out = Collected();
  do {
    gob::Record document(agent::RPCRespSchema());
    const Clock::time_point start = Clock::now();
    base::Result<std::unique_ptr<ctl::RpcClient>> client =
        ctl::RpcClient::Dial("127.0.0.1:" + std::to_string(port), options);
    if (!client.ok()) Die("dial: " + client.status().message());
    Collect(**client, &document);
    const Clock::time_point received = Clock::now();
    // The peer closes in order once it has the document; the agent takes
    // that as the delivery and deletes the files.
    (*client)->CloseInOrder();
    client->reset();
    WaitSettled(staging);
    out->settled_seconds += std::chrono::duration<double>(Clock::now() - received).count();
    seconds += std::chrono::duration<double>(received - start).count();
    const std::string_view json = document.GetString("JsonBytes");
    if (json.empty()) Die("a collection brought nothing while files wait");
    out->document_bytes += json.size();
    out->entries += Count(json, "\"ServiceTelemetryInfo\": ");
    ++out->collections;
  } while (!DirIsEmpty(dir));
  return seconds;
}

// ---------------------------------------------------------------------------
// Results and the summary

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Page faults this process (the peer's side) has taken.
long MinorFaults() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// CPU time this process (the peer's side) has used.
double CpuSeconds() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Timings {
  double sum = 0;
  double min = 1e300;
  int count = 0;
  std::vector<double> values;

  void Add(double seconds) {
    sum += seconds;
    min = std::min(min, seconds);
    ++count;
    values.push_back(seconds);
  }
  double mean() const { return count > 0 ? sum / count : 0; }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

// One turn of a case that reports each (Case::per_turn).
struct Turn {
  bool first = false;       // the uncounted first turn of a fresh agent
  bool after_idle = false;  // collected after --idle-seconds of idle
  double wall = 0;          // the collections as the peer sees them
  double agent_cpu = 0;
  double faults = 0;         // the agent's minor page faults
  size_t peak = 0;           // the agent's peak resident set during the turn
  size_t private_rest = 0;   // its private memory just before the turn
  size_t private_after = 0;  // and once the files are deleted
  int collections = 0;
};

struct Figures {
  std::vector<Turn> turns;  // per_turn cases
  // The Go server's turns, where it ran: wall and CPU time, peak resident
  // set.
  Timings go_collection;
  Timings go_cpu;
  size_t go_peak = 0;
  Timings floor;
  Timings collection;  // as the peer sees it: until it has the document
  Timings settled;     // then until the agent has deleted the files
  // In this process: the method body (list, take, read, check), then the
  // document's generation.
  Timings body;
  Timings generation;
  Timings agent_cpu;            // the agent's CPU time per turn, until the files are deleted
  int collections = 0;          // per turn
  double first_collection = 0;  // seconds of the uncounted first one
  size_t input_bytes = 0;
  size_t document_bytes = 0;
  size_t peak_rss = 0;
  size_t idle_rss = 0;
  size_t done_rss = 0;  // once the last turn is done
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

const telemetry::Paths& BenchPaths() {
  static const telemetry::Paths paths = [] {
    telemetry::Paths p = telemetry::Paths::RootedAt(BenchRoot().path());
    telemetry::testing::MakeParentDirs(p);
    ::mkdir(p.data_dir.c_str(), 0755);
    return p;
  }();
  return paths;
}

// Where the agent keeps the files of its collections under way.
std::string StagingDir() { return BenchPaths().staging_dir; }

// Times one floor pass over freshly written files.
double TimedFloor(const DataSet& set, const std::string& dir) {
  WriteFiles(dir, set);
  const Clock::time_point start = Clock::now();
  const size_t read = FloorPass(dir);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (read != set.total_bytes) Die("floor read a different amount");
  return seconds;
}

// Times, in this process, the collection's method body on freshly written
// files and the generation of its document, taken as the connection takes
// it; then delivers (deletes the files).
void TimedGeneration(const DataSet& set, Figures* f) {
  const telemetry::Paths& paths = BenchPaths();
  WriteFiles(paths.data_dir, set);
  env::Env& env = env::RealEnv();
  logging::Logger log([&env] { return env.Now(); });
  log.SetDestination(base::UniqueFd());  // no destination: lines dropped
  telemetry::Metrics metrics(env.Now());
  tasks::Pool pool({.max_threads = telemetry::kWorkThreads, .idle_life = std::chrono::seconds(10)});
  const telemetry::Context ctx{&env, &log, paths, &metrics, &pool};
  agent::AgentState state;
  state.set_server_guid(kGuid);
  agent::Collector collector(ctx);
  const Clock::time_point start = Clock::now();
  agent::MethodOutcome out = collector.Collect(state);
  const Clock::time_point checked = Clock::now();
  if (!out.document) Die("no document");
  // As the connection takes it: borrowed from the ring the pool generates
  // it into; when the ring is empty, taken again once the source says so.
  constexpr size_t kChunk = 256 * 1024;
  base::ByteSource& document = *out.document;
  size_t total = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  for (;;) {
    const base::ByteSource::Piece piece = document.Next(kChunk, [&] {
      std::lock_guard l(mu);
      ready = true;
      cv.notify_all();
    });
    if (!piece.bytes.empty()) {
      total += piece.bytes.size();
      continue;
    }
    if (!piece.wait) break;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ready; });
    ready = false;
  }
  const Clock::time_point generated = Clock::now();
  if (total != out.document->size()) Die("the document is not the length announced");
  out.document.reset();
  out.delivery.delivered();
  f->body.Add(std::chrono::duration<double>(checked - start).count());
  f->generation.Add(std::chrono::duration<double>(generated - checked).count());
  f->document_bytes = total;
}

// The agent's private memory once a collection's memory has gone back
// (it does so just after the files are deleted).
size_t PrivateAfter(const ServerProcess& agent) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return agent.Private();
}

// The turns a case runs after its uncounted first.
int Iterations(const Case& c) {
  return c.per_turn ? g_repeat : std::min(g_iterations, c.max_iterations);
}

// Collects the files of `set`, freshly written, through the Go server,
// `turns` times after an uncounted first: its wall and CPU time and peak
// resident set into *f. The Go server has ended when this returns (its
// memory is the system's again).
void GoTurns(const DataSet& set, int turns, Figures* f) {
  const telemetry::Paths& paths = BenchPaths();
  std::unique_ptr<ServerProcess> go = StartGoServer(paths.data_dir);
  if (!go) return;
  for (int i = -1; i < turns; ++i) {
    WriteFiles(paths.data_dir, set);
    go->ResetPeak();
    const double cpu_before = go->CpuSeconds();
    Collected got;
    const double seconds = TimedCollection(go->port(), paths.data_dir, StagingDir(), &got);
    const double cpu = go->CpuSeconds() - cpu_before;
    if (got.entries != set.names.size()) Die("the Go server's document misses entries");
    if (i < 0) continue;
    f->go_collection.Add(seconds);
    f->go_cpu.Add(cpu);
    f->go_peak = std::max(f->go_peak, go->PeakRss());
  }
}

// Runs case `c`: Iterations(c) floor passes and as many collections on a
// fresh agent, taken in turns so that both see the same load on the
// machine, after a first turn that is not counted but reported: it pays for
// what a long-running agent has done once already (the allocator's first
// growth, the kernel's first huge pages) and for the peer's first receiving
// buffers. The "idle" case then collects --idle-turns times more, each
// after --idle-seconds of idle. Calls `record` with each counted back to
// back collection's seconds.
//
// The Go server's turns, where the case names it, come first, all of them:
// between two of the agent's collections they would be idle time for the
// agent (on a virtual machine the memory a process gives back costs more
// to fault in again once the host has taken it back, within a second or
// two). For the same reason the per_turn cases run their floor passes
// before the agent's turns, not between them.
template <typename Record>
const Figures& RunCase(const Case& c, Record record) {
  const DataSet& set = DataFor(c);
  const telemetry::Paths& paths = BenchPaths();
  Figures& f = Results()[c.name];
  f = Figures();
  f.input_bytes = set.total_bytes;
  const int iterations = Iterations(c);
  if (c.deep_levels > 0 || c.files == 1) {
    for (int i = -1; i < iterations; ++i) {
      Figures first;
      TimedGeneration(set, i < 0 ? &first : &f);
    }
  }
  if (c.go) GoTurns(set, iterations, &f);
  if (c.per_turn) {
    for (int i = 0; i < iterations; ++i) f.floor.Add(TimedFloor(set, paths.data_dir));
  }
  ServerProcess agent(AgentArgv(BenchRoot().path()));
  f.idle_rss = agent.PeakRss();
  const int idle_turns = c.idle ? g_idle_turns : 0;
  for (int i = -1; i < iterations + idle_turns; ++i) {
    Turn turn;
    turn.first = i < 0;
    turn.after_idle = i >= iterations;
    const double floor_seconds = c.per_turn ? 0 : TimedFloor(set, paths.data_dir);
    WriteFiles(paths.data_dir, set);
    if (turn.after_idle) {
      std::this_thread::sleep_for(std::chrono::duration<double>(g_idle_seconds));
    }
    turn.private_rest = agent.Private();
    agent.ResetPeak();
    Collected got;
    const double cpu_before = CpuSeconds();
    const double agent_cpu_before = agent.CpuSeconds();
    const double agent_faults_before = agent.MinorFaults();
    const long faults_before = MinorFaults();
    const double seconds = TimedCollection(agent.port(), paths.data_dir, StagingDir(), &got);
    const double client_cpu = CpuSeconds() - cpu_before;
    const double agent_cpu = agent.CpuSeconds() - agent_cpu_before;
    turn.faults = agent.MinorFaults() - agent_faults_before;
    const long client_faults = MinorFaults() - faults_before;
    turn.peak = agent.PeakRss();
    f.peak_rss = std::max(f.peak_rss, turn.peak);
    if (got.entries != set.names.size()) {
      Die("document holds " + std::to_string(got.entries) + " entries, not " +
          std::to_string(set.names.size()));
    }
    if (!DirIsEmpty(paths.data_dir)) {
      std::string left;
      for (const auto& e : std::filesystem::directory_iterator(paths.data_dir)) {
        left += ' ';
        left += e.path().filename().string();
      }
      std::ifstream log(paths.log_file);
      std::string line, last;
      for (int n = 0; std::getline(log, line);) {
        if (line.find("Json file") == std::string::npos && n++ < 40) last += line + "\n";
      }
      Die("files left behind:" + left.substr(0, 400) + "\n" + last);
    }
    f.document_bytes = got.document_bytes;
    f.collections = got.collections;
    if (c.per_turn) {
      turn.wall = seconds;
      turn.agent_cpu = agent_cpu;
      turn.collections = got.collections;
      turn.private_after = PrivateAfter(agent);
      f.turns.push_back(turn);
    }
    if (g_verbose) {
      fprintf(stderr,
              "%s pass %d%s: floor %.2f ms, %d collections %.2f ms (peer's CPU %.2f ms, %ld page"
              " faults; agent's CPU %.2f ms), agent peak %.1f MiB, now %.1f MiB\n",
              c.name, i, turn.after_idle ? " after idle" : "", floor_seconds * 1e3, got.collections,
              seconds * 1e3, client_cpu * 1e3, client_faults, agent_cpu * 1e3, MiB(turn.peak),
              MiB(agent.Rss()));
    }
    if (turn.first) {
      f.first_collection = seconds;
      continue;
    }
    if (turn.after_idle) continue;
    if (!c.per_turn) f.floor.Add(floor_seconds);
    f.collection.Add(seconds);
    f.settled.Add(got.settled_seconds);
    f.agent_cpu.Add(agent_cpu);
    record(seconds);
  }
  f.done_rss = agent.Rss();
  return f;
}

// Each turn of a per_turn case, as ratios against the median of its back
// to back turns, the floor's median and the Go server's median.
void PrintTurns(const Figures& f) {
  const double m_wall = f.collection.median(), m_cpu = f.agent_cpu.median();
  const double m_floor = f.floor.median();
  const double m_go_wall = f.go_collection.median(), m_go_cpu = f.go_cpu.median();
  printf("    back to back medians: wall %.1f ms, agent CPU %.1f ms, floor %.1f ms", m_wall * 1e3,
         m_cpu * 1e3, m_floor * 1e3);
  if (m_go_wall > 0) {
    printf("; Go server wall %.1f ms, CPU %.1f ms, peak %.1f MiB", m_go_wall * 1e3, m_go_cpu * 1e3,
           MiB(f.go_peak));
  }
  printf(
      "\n    turn          wall ms  CPU ms  wall/b2b  CPU/b2b  wall/floor  wall/Go  CPU/Go"
      "  faults  peak MiB  peak/Go  private before/after MiB\n");
  int n = 0;
  for (const Turn& t : f.turns) {
    const char* phase = t.first ? "first" : t.after_idle ? "after idle" : "b2b";
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf(
        "    %-10s %d %8.1f %7.1f %9.2f %8.2f %11.2f %8.2f %7.2f %7.0f %9.1f %8.2f %10.1f / %.1f\n",
        phase, t.first ? 0 : ++n, t.wall * 1e3, t.agent_cpu * 1e3, ratio(t.wall, m_wall),
        ratio(t.agent_cpu, m_cpu), ratio(t.wall, m_floor), ratio(t.wall, m_go_wall),
        ratio(t.agent_cpu, m_go_cpu), t.faults, MiB(t.peak),
        ratio(static_cast<double>(t.peak), static_cast<double>(f.go_peak)), MiB(t.private_rest),
        MiB(t.private_after));
  }
  // The last turn against the first counted, for growth across turns.
  const Turn* first = nullptr;
  const Turn* last = nullptr;
  for (const Turn& t : f.turns) {
    if (t.first || t.after_idle) continue;
    if (first == nullptr) first = &t;
    last = &t;
  }
  if (first != nullptr && last != first) {
    printf("    last / first back to back turn: peak %.2fx, private after %.2fx\n",
           static_cast<double>(last->peak) / static_cast<double>(first->peak),
           static_cast<double>(last->private_after) /
               static_cast<double>(std::max<size_t>(1, first->private_after)));
  }
  Timings idle_wall, idle_cpu;
  for (const Turn& t : f.turns) {
    if (!t.after_idle) continue;
    idle_wall.Add(t.wall);
    idle_cpu.Add(t.agent_cpu);
  }
  if (idle_wall.count > 0) {
    const double w = idle_wall.median() / m_wall, c = idle_cpu.median() / m_cpu;
    printf(
        "    after %.0f s of idle / back to back, medians: wall %.2fx, CPU %.2fx; target <= 1.15x:"
        " %s\n",
        g_idle_seconds, w, c, w <= 1.15 && c <= 1.15 ? "met" : "NOT met");
  }
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

void PrintSummary() {
  auto& r = Results();
  printf(
      "\nCollection summary (%d counted turns per case after one uncounted, at most 3 for huge"
      " and deep, %d for idle and repeat; input files indented by %d)\n",
      g_iterations, g_repeat, g_indent);
  for (const Case* c : kCases) {
    if (!r.count(c->name) || r[c->name].collection.count == 0) continue;
    const Figures& f = r[c->name];
    const double input = static_cast<double>(f.input_bytes);
    printf("  %s: %d files, %.2f MiB of input\n", c->name, c->files, MiB(f.input_bytes));
    if (c->per_turn) {
      PrintTurns(f);
      continue;
    }
    printf("    floor       mean %9.2f ms  min %9.2f ms  %8.1f MB/s\n", f.floor.mean() * 1e3,
           f.floor.min * 1e3, input / f.floor.mean() / 1e6);
    printf("    collection  mean %9.2f ms  min %9.2f ms  %8.1f MB/s  (first, uncounted: %.2f ms)\n",
           f.collection.mean() * 1e3, f.collection.min * 1e3, input / f.collection.mean() / 1e6,
           f.first_collection * 1e3);
    printf("    files deleted mean %.2f ms after the peer closed (whole cycle / floor = %.2fx)\n",
           f.settled.mean() * 1e3, (f.collection.mean() + f.settled.mean()) / f.floor.mean());
    printf(
        "    %d collection%s per turn; agent CPU mean %.2f ms per turn (%.2fx the floor's time)\n",
        f.collections, f.collections == 1 ? "" : "s", f.agent_cpu.mean() * 1e3,
        f.agent_cpu.mean() / f.floor.mean());
    if (f.generation.count > 0) {
      printf(
          "    in process: read and check mean %.2f ms; document generated in mean %.2f ms"
          " (min %.2f ms) = %.2f GB/s\n",
          f.body.mean() * 1e3, f.generation.mean() * 1e3, f.generation.min * 1e3,
          static_cast<double>(f.document_bytes) / f.generation.mean() / 1e9);
    }
    printf(
        "    document %.2f MiB (%.2fx the input), end to end %.1f MB/s of document; agent peak RSS"
        " %.1f MiB = %.2fx the input (idle agent: %.1f MiB, once done: %.1f MiB)\n",
        MiB(f.document_bytes), f.document_bytes / input,
        static_cast<double>(f.document_bytes) / f.collection.mean() / 1e6, MiB(f.peak_rss),
        f.peak_rss / input, MiB(f.idle_rss), MiB(f.done_rss));
    if (f.go_collection.count > 0) {
      printf(
          "    Go server: collection mean %.2f ms, CPU mean %.2f ms, peak %.1f MiB; agent / Go:"
          " wall %.2fx, CPU %.2fx, peak %.2fx\n",
          f.go_collection.mean() * 1e3, f.go_cpu.mean() * 1e3, MiB(f.go_peak),
          f.collection.mean() / f.go_collection.mean(), f.agent_cpu.mean() / f.go_cpu.mean(),
          static_cast<double>(f.peak_rss) / static_cast<double>(f.go_peak));
    }
  }
  if (r.count(kSmall.name) && r[kSmall.name].collection.count > 0) {
    const Figures& f = r[kSmall.name];
    const double ratio = f.collection.mean() / f.floor.mean();
    printf(
        "  (a) small files: collection as the peer sees it / floor = %.2fx (of the minima %.2fx);"
        " target <= 1.3x: %s\n",
        ratio, f.collection.min / f.floor.min, Verdict(ratio <= 1.3));
  }
  if (r.count(kLarge.name) && r[kLarge.name].collection.count > 0) {
    const Figures& f = r[kLarge.name];
    const double input = static_cast<double>(f.input_bytes);
    const double mbps = input / f.collection.mean() / 1e6;
    printf(
        "  (b) large files: %.1f MB/s of input end to end (best turn %.1f MB/s); target >= 500"
        " MB/s: %s\n",
        mbps, input / f.collection.min / 1e6, Verdict(mbps >= 500));
    const double limit = 1.2 * input + 16.0 * (1 << 20);
    printf("      agent peak RSS %.1f MiB; target <= 1.2 x %.1f MiB + 16 MiB = %.1f MiB: %s\n",
           MiB(f.peak_rss), MiB(f.input_bytes), limit / (1 << 20), Verdict(f.peak_rss <= limit));
  }
  for (const Case* c : {&kHuge, &kDeep}) {
    if (!r.count(c->name) || r[c->name].collection.count == 0) continue;
    const Figures& f = r[c->name];
    const double gbps = static_cast<double>(f.document_bytes) / f.generation.mean() / 1e9;
    const double limit = static_cast<double>(f.input_bytes) + 16.0 * (1 << 20);
    printf(
        "  (c) %s: document generated at %.2f GB/s; target >= 1 GB/s: %s; agent peak RSS %.1f"
        " MiB, target <= raw %.2f MiB + 16 MiB: %s\n",
        c->name, gbps, Verdict(gbps >= 1.0), MiB(f.peak_rss), MiB(f.input_bytes),
        Verdict(f.peak_rss <= limit));
  }
  if (r.count(kMany.name) && r[kMany.name].collection.count > 0) {
    const Figures& f = r[kMany.name];
    printf(
        "  (d) many: %d files with %zu-byte names in %d collections; agent peak RSS %.1f MiB,"
        " target <= 128 MiB: %s; once done %.1f MiB, target <= 48 MiB: %s\n",
        kMany.files, kMany.name_bytes, f.collections, MiB(f.peak_rss),
        Verdict(f.peak_rss <= (size_t{128} << 20)), MiB(f.done_rss),
        Verdict(f.done_rss <= (size_t{48} << 20)));
  }
  fflush(stdout);
}

#ifdef AGENT_HAVE_GOOGLE_BENCHMARK

// One benchmark per case; its time is the collection's, its counters give
// the floor and the memory.
void BM_Collection(benchmark::State& state, const Case* c) {
  DataFor(*c);
  std::vector<double> times;
  const Figures& f = RunCase(*c, [&](double s) { times.push_back(s); });
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
  state.SetBytesProcessed(static_cast<int64_t>(f.input_bytes) * state.iterations());
  state.counters["files"] = c->files;
  state.counters["floor_ms"] = f.floor.mean() * 1e3;
  state.counters["per_floor"] = f.collection.mean() / f.floor.mean();
  state.counters["doc_MiB"] = MiB(f.document_bytes);
  state.counters["agent_peak_MiB"] = MiB(f.peak_rss);
}

void Register() {
  for (const Case* c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_Collection/") + c->name).c_str(), BM_Collection,
                                 c)
        ->Iterations(Iterations(*c))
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
  // to the system and faulting it in again. The agent process sets its
  // heap up as the shipped agent does.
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
    } else if (arg.rfind("--repeat=", 0) == 0) {
      g_repeat = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.rfind("--idle-turns=", 0) == 0) {
      g_idle_turns = std::max(0, std::atoi(argv[i] + 13));
    } else if (arg.rfind("--idle-seconds=", 0) == 0) {
      g_idle_seconds = std::max(0.0, std::atof(argv[i] + 15));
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
  for (const Case* c : kCases) RunCase(*c, [](double) {});
#endif
  PrintSummary();
  return 0;
}
