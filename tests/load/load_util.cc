/*
 * Measures the test process, runs agent endpoints and drives them over loopback connections. An
 * endpoint serves either on a thread of the test process, where its memory and descriptors show up
 * in the process figures, or in a forked child with limits of its own. Both hand out a port, with
 * 0 meaning nobody serves there, and tests reach it through a client that makes checked calls or
 * through a raw socket that sends arbitrary bytes. Teardown goes the opposite way: serving is told
 * to stop first, then the thread or child is waited for.
 */
#include "tests/load/load_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>

#include "platform/base/str_util.h"

namespace load {

// A figure whose source can't be opened stays 0. The number parsing skips leading blanks and stops
// at the unit, so "VmRSS:   5120 kB" gives 5120.
ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stoi(line.substr(8));
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) f.fds += e->d_name[0] != '.';
    ::closedir(d);
    --f.fds;  // the directory's own descriptor
  }
  return f;
}

std::string ToString(const ProcessFigures& f) {
  return base::StrCat("rss ", f.rss_kb / 1024, " MiB (", f.rss_kb, " kB), threads ", f.threads,
                      ", fds ", f.fds);
}

long RaiseFdLimit(long want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // The limit is only ever raised: with soft 1024 and hard 4096, a want of 920 changes nothing and
  // a want of 5000 ends at 4096.
  if (rl.rlim_cur != RLIM_INFINITY && static_cast<long>(rl.rlim_cur) < want) {
    rlim_t target = static_cast<rlim_t>(want);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < target) target = rl.rlim_max;
    rl.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  // An unlimited soft limit is reported as `want`, so that a caller's check for at least `want`
  // holds.
  return rl.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(rl.rlim_cur);
}

AgentEndpoint::AgentEndpoint(Options options)
    : t_(std::make_unique<telemetry::testing::TestContext>(options.root, options.work_threads)) {
  t_->MakeDirs();
  state_.set_server_guid(kGuid);
  state_.set_telemetry_server_addr(kTelemetryServer);
  state_.set_agent_port("8000");
  agent::Reregister reregister = std::move(options.reregister);
  if (!reregister) {
    // Counted under the lock because calls run on other threads than the one asking
    // registrations().
    reregister = [this](const std::string&, const std::string&) {
      base::MutexLock l(&mu_);
      ++registrations_;
    };
  }
  methods_ =
      std::make_unique<agent::AgentMethods>(t_->ctx, state_, std::move(reregister), options.limits);
  agent::RpcServerOptions served;
  served.address = "127.0.0.1";
  served.port = 0;
  served.output_progress_limit = options.output_progress_limit;
  endpoint_ = std::make_unique<agent::RpcEndpoint>(t_->ctx, *methods_, served);
  port_ = endpoint_->Listen();
  // Listening happens before the thread starts, so port() is final once the constructor returns.
  // Without a port no thread exists, which is why the destructor tests joinable().
  if (port_ != 0) server_ = std::thread([this] { endpoint_->Serve(); });
}

AgentEndpoint::~AgentEndpoint() {
  // Serve() has to return before the join can, and the join must come before the members go: the
  // thread uses endpoint_, and destroying a joinable std::thread terminates the process.
  endpoint_->Stop();
  if (server_.joinable()) server_.join();
}

ChildEndpoint::ChildEndpoint(const std::function<std::unique_ptr<AgentEndpoint>()>& make) {
  int to_parent[2];
  int to_child[2];
  if (::pipe2(to_parent, O_CLOEXEC) != 0) return;
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    ::close(to_parent[0]);
    ::close(to_parent[1]);
    return;
  }
  // The endpoint is made after the fork, since only the forking thread lives on in a child and a
  // serving thread started earlier would be lost.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);  // so that the parent's close ends the wait below
    {
      // The inner block destroys the endpoint before _exit, which runs no destructors and leaves
      // the exit handlers inherited from the test process alone.
      std::unique_ptr<AgentEndpoint> ep = make();
      const uint16_t port = ep ? ep->port() : 0;
      [[maybe_unused]] ssize_t w = ::write(to_parent[1], &port, sizeof port);
      char c;
      // Nothing is written to this pipe; the read returns 0 once the parent closes its end, also
      // when the parent dies.
      while (::read(to_child[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  // With the parent's copy of the write end closed, a child that dies before reporting gives end
  // of input here instead of a hang, and the port becomes 0.
  if (pid_ > 0 && ::read(to_parent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
  ::close(to_parent[0]);
  stop_ = to_child[1];
}

ChildEndpoint::~ChildEndpoint() {
  // After Stop() both members are -1 and nothing is left to do; otherwise the child is killed and
  // reaped so that no zombie remains.
  if (stop_ >= 0) ::close(stop_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildEndpoint::alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

// Closing the pipe must precede the blocking wait, as the child ends only on that close. A second
// call returns -1.
int ChildEndpoint::Stop() {
  if (stop_ >= 0) ::close(stop_);
  stop_ = -1;
  int status = -1;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) != pid_) status = -1;
  pid_ = -1;
  return status;
}

int AgentEndpoint::registrations() const {
  base::MutexLock l(&mu_);
  return registrations_;
}

gob::Record CollectArg(uint64_t run_id) {
  gob::Record r(agent::GetHealthReqSchema());
  r.SetUint("RunID", run_id);
  return r;
}

gob::Record OptInArg(const std::string& opt_in) {
  gob::Record r(agent::OptInReqSchema());
  r.SetString("OptInInfo", opt_in);
  return r;
}

gob::Record PortArg(const std::string& port) {
  gob::Record r(agent::AgtPelInfoSchema());
  r.MutableStruct("Asi")->SetString("AgtPort", port);
  return r;
}

// A failed exchange or a reply to another call gives an error status, whereas an error the server
// reports is a successful result with `error` set. Replies are read in arrival order, so an
// earlier call's unread reply on the same client makes this one fail.
base::Result<CallOutcome> Call(netrpc::TestClient& client, std::string_view method, uint64_t seq,
                               const gob::Record& arg) {
  if (base::Status s = client.SendCall(method, seq, arg); !s.ok()) return s;
  gob::Record body(agent::RPCRespSchema());
  base::Result<netrpc::TestClient::ReplyHeader> header = client.ReadReply(&body);
  if (!header.ok()) return header.status();
  if (header->seq != seq || header->service_method != method) {
    return base::Status::Error(base::StrCat("reply for ", header->service_method, " seq ",
                                            header->seq, ", expected ", method, " seq ", seq));
  }
  CallOutcome out;
  out.error = header->error;
  if (out.error.empty()) out.reply = agent::RPCRespFromRecord(body);
  return out;
}

base::UniqueFd OpenRawConnection(uint16_t port, const char* source) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Leaves the choice of local port to connect(), so that binding many sockets to a source address
  // doesn't reserve a port for each one.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    return base::UniqueFd();
  }
  // A blocking read or write gives up after 10 s, so that a server that
  // stops answering (or reading) fails the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

bool ClosedByPeer(int fd, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  for (;;) {
    // The time left is worked out anew each round, so a peer that keeps sending can't stretch the
    // limit. Less than a whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    // Doesn't wait even if poll's report proves stale, since a blocking read could outlast
    // `limit_ms`.
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0 && errno != EAGAIN && errno != EINTR) return true;  // a reset
  }
}

}  // namespace load
