#ifndef TESTS_LOAD_LOAD_UTIL_H_
#define TESTS_LOAD_LOAD_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/env/test_env.h"
#include "platform/netrpc/test_client.h"
#include "telemetry/agent/manager/rpc_server.h"
#include "telemetry/agent/methods/agent_methods.h"
#include "telemetry/agent/records/record_schemas.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"
#include "telemetry/common/timing.h"
#include "tests/util/test_context.h"

namespace load {

// Built with AddressSanitizer or ThreadSanitizer: loads and memory bounds
// are scaled down or skipped there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What the kernel says about this process right now.
struct ProcessFigures {
  long rss_kb = 0;  // VmRSS
  int threads = 0;
  int fds = 0;  // entries of /proc/self/fd
};
ProcessFigures ReadProcessFigures();
std::string ToString(const ProcessFigures& f);

// Raises the soft descriptor limit to at least `want` (never above the hard
// limit). Returns the soft limit in force afterwards.
long RaiseFdLimit(long want);

// The agent's RPC endpoint as start-up runs it: ServeRpcEndpoint with the
// agent's own method bodies (AgentMethods), on 127.0.0.1 and a free port,
// its files below a temporary directory, a fake clock and instant sleeps.
// Serving runs on a thread of its own until the object is destroyed.
class AgentEndpoint {
 public:
  static constexpr char kGuid[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  static constexpr char kTelemetryServer[] = "127.0.0.1:19000";

  struct Options {
    int work_threads = telemetry::kWorkThreads;  // the pool's
    // The registration a port update makes; by default it is only counted.
    agent::Reregister reregister;
    // Where the agent's files live; a new temporary directory when empty.
    std::string root;
    agent::CollectionLimits limits;
    std::chrono::milliseconds output_progress_limit = telemetry::kOutputProgressLimit;
  };

  AgentEndpoint() : AgentEndpoint(Options()) {}
  explicit AgentEndpoint(Options options);
  // Stops serving and waits for calls still running.
  ~AgentEndpoint();
  AgentEndpoint(const AgentEndpoint&) = delete;
  AgentEndpoint& operator=(const AgentEndpoint&) = delete;

  // 0 when the endpoint could not listen.
  uint16_t port() const { return port_; }
  const telemetry::Paths& paths() const { return t_->paths; }
  const telemetry::Context& ctx() const { return t_->ctx; }
  agent::AgentState& state() { return state_; }
  agent::AgentMethods& methods() { return *methods_; }
  env::TestEnv& env() { return t_->env; }
  int registrations() const;

  // The log's messages without their date and time.
  std::vector<std::string> LogMessages() const { return t_->LogMessages(); }

 private:
  std::unique_ptr<telemetry::testing::TestContext> t_;
  agent::AgentState state_;
  mutable base::Mutex mu_;
  int registrations_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<agent::AgentMethods> methods_;
  std::unique_ptr<agent::RpcEndpoint> endpoint_;
  std::thread server_;
  uint16_t port_ = 0;
};

// An AgentEndpoint in a child process of its own, for limits that hold for
// a whole process (descriptors, address space). `make` runs in the child
// and returns the endpoint, or null when it could not set it up; the child
// serves until Stop(), or until the object goes, which kills it.
class ChildEndpoint {
 public:
  explicit ChildEndpoint(const std::function<std::unique_ptr<AgentEndpoint>()>& make);
  ~ChildEndpoint();
  ChildEndpoint(const ChildEndpoint&) = delete;
  ChildEndpoint& operator=(const ChildEndpoint&) = delete;

  // 0 when the child is not serving.
  uint16_t port() const { return port_; }
  // The child has not ended.
  bool alive() const;
  // Lets the child end and returns its wait status (-1 if it is gone).
  int Stop();

 private:
  pid_t pid_ = -1;
  int stop_ = -1;  // the child serves until this is closed
  uint16_t port_ = 0;
};

// The argument records of the three methods.
gob::Record CollectArg(uint64_t run_id);
gob::Record OptInArg(const std::string& opt_in);
gob::Record PortArg(const std::string& port);

// The outcome of one call: the call's error text ("" on success) and the
// reply (zero when the call failed).
struct CallOutcome {
  std::string error;
  agent::RPCResp reply;
};

// Sends one call on `client` and reads its answer, which must carry `seq`.
base::Result<CallOutcome> Call(netrpc::TestClient& client, std::string_view method, uint64_t seq,
                               const gob::Record& arg);

// A TCP connection to 127.0.0.1:port from `source` (any of 127.0.0.0/8)
// without any exchange; invalid on failure (errno says why). Blocking reads
// and writes on it fail after 10 s.
base::UniqueFd OpenRawConnection(uint16_t port, const char* source = "127.0.0.1");

// Whether the peer has closed `fd`: reads (and drops) what is waiting for
// at most `limit_ms` and reports true on end of input or a reset.
bool ClosedByPeer(int fd, int limit_ms);

}  // namespace load

#endif  // TESTS_LOAD_LOAD_UTIL_H_
