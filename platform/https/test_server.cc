/*
 * Runs the Python script test_server.py as a child process and controls it through two pipes, one
 * line at a time. The constructor starts it and waits for its port; Script and SetDefault send
 * commands that are each answered by one line, while Requests reads lines up to "done". All input
 * passes through ReadLine and its buffer pending_, so each reply must be read completely before
 * the next command, and calls must not overlap. Once reading fails, from_ is -1 and later reads
 * fail without waiting.
 */
#include "platform/https/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/x509/test_certs.h"

extern char** environ;

namespace https::testing {
namespace {

// "{}" becomes "7b7d". The bytes are taken as unsigned, since a negative char would index outside
// kDigits.
std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Expects hex digits only, as std::stoi throws on a pair that starts with anything else. An odd
// last digit is dropped.
std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace

// Returns the first match, ignoring case. An absent header and an empty one both give "";
// HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

TestServer::TestServer(TestServerOptions options) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
  // of its own input, it would never see that input end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  const std::string script = std::string(AGENT_HTTPS_TESTDATA_DIR) + "/test_server.py";
  const std::string cert = x509::testing::TestCertPath(options.cert);
  const std::string key = x509::testing::TestCertPath(options.key);
  const std::string ca = x509::testing::TestCertPath(options.client_ca);
  // Debian's interpreter when there is one: version-manager shims on PATH
  // can take a second to start.
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const char* argv[] = {python,      script.c_str(), cert.c_str(),
                        key.c_str(), ca.c_str(),     options.client_auth.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  int rc = posix_spawnp(&pid_, python, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Keeping out_pipe[1] open here would hide the end of file when
  // the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    pid_ = -1;
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  to_ = fdopen(in_pipe[1], "w");
  from_ = out_pipe[0];
  std::string line;
  // The first line looks like "port 4433"; the number starts at offset 5.
  if (ReadLine(&line) && line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
}

// Yields the next line without its newline. The time limit covers the whole line, however many
// reads it takes.
bool TestServer::ReadLine(std::string* line) {
  line->clear();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    // One read may bring several lines; the rest waits in pending_ for later calls.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (from_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{from_, POLLIN, 0};
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    char buf[4096];
    ssize_t got = n > 0 ? read(from_, buf, sizeof buf) : -1;
    if (got > 0) {
      pending_.append(buf, static_cast<size_t>(got));
      continue;
    }
    // Zero means the time ran out. End of file and read errors skip the kill and go straight to
    // closing from_.
    if (n == 0) {
      // A server that has stopped answering would hold up the test for
      // good: it is killed, so that everything after fails at once.
      fprintf(stderr, "test_server.py did not answer within %lld s; killed\n",
              static_cast<long long>(kAnswerLimit.count()));
      // pid_ is kept, so the destructor still collects the exit status.
      if (pid_ > 0) kill(pid_, SIGKILL);
    }
    close(from_);
    from_ = -1;
    return false;
  }
}

TestServer::~TestServer() {
  if (to_ != nullptr) {
    fputs("quit\n", to_);
    fclose(to_);
  }
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    // It stops on "quit" or at the end of its input; give it a moment.
    for (int i = 0; i < 200; ++i) {
      // Polls for about 2 seconds (200 times 10 ms) before killing. Either way waitpid collects
      // the child, so no zombie remains.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TestServer::Command(const std::string& line) {
  if (to_ == nullptr) return "";
  fputs((line + "\n").c_str(), to_);
  // Without the flush the command could sit in the stdio buffer while ReadLine waits for its
  // reply.
  fflush(to_);
  std::string reply;
  ReadLine(&reply);
  return reply;
}

// For status 201 and body "{}" the text starts with "status=201 body=7b7d". Hex keeps blanks,
// newlines and colons in the data from being taken for separators.
std::string TestServer::Fields(const Answer& a) {
  std::string f = "status=" + std::to_string(a.status) + " body=" + Hex(a.body);
  for (const auto& [k, v] : a.headers) f += " hdr=" + Hex(k) + ":" + Hex(v);
  f += std::string(" gzip=") + (a.gzip ? "1" : "0");
  f += std::string(" close=") + (a.close ? "1" : "0");
  f += std::string(" truncate=") + (a.truncate ? "1" : "0");
  f += " delay=" + std::to_string(a.delay_seconds);
  f += " bomb=" + std::to_string(a.bomb_mib);
  f += std::string(" endless=") + (a.endless ? "1" : "0");
  return f;
}

void TestServer::Script(const std::vector<Answer>& answers) {
  for (const Answer& a : answers) Command("answer " + Fields(a));
}

void TestServer::SetDefault(const Answer& answer) { Command("default " + Fields(answer)); }

std::vector<RecordedRequest> TestServer::Requests() {
  std::vector<RecordedRequest> out;
  if (to_ == nullptr) return out;
  fputs("requests\n", to_);
  fflush(to_);
  std::string line;
  RecordedRequest r;
  // If reading fails part-way, the records completed so far are returned.
  while (ReadLine(&line) && line != "done") {
    if (line == "request") {
      // Clears the fields, so that nothing of the previous record carries over.
      r = RecordedRequest();
      continue;
    }
    if (line == "end") {
      out.push_back(r);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    std::string v = line.substr(eq + 1);
    if (k == "method")
      r.method = v;
    else if (k == "path")
      r.path = v;
    else if (k == "body")
      r.body = Unhex(v);
    else if (k == "client_cn")
      r.client_cn = v;
    else if (k == "sni")
      r.sni = v;
    else if (k == "alpn")
      r.alpn = v;
    else if (k == "peer_port")
      r.peer_port = std::stoi(v);
    else if (k == "sent")
      r.sent = std::stoll(v);
    else if (k == "hdr") {
      // Hex contains no colon, so the first one separates name and value.
      size_t colon = v.find(':');
      r.headers.emplace_back(Unhex(v.substr(0, colon)), Unhex(v.substr(colon + 1)));
    }
  }
  return out;
}

// Binding to port 0 lets the kernel pick a free port. The socket never listens and is closed
// again, so connecting there is expected to fail. Returns 0 when binding fails.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace https::testing
