/*
 * Runs a program with its standard input and output joined to two pipes. Start() keeps the
 * parent's ends, which ReadLine(), Read() and Write() then use directly without buffering. The
 * destructor closes both ends before it waits, so a child blocked on either pipe is released, and
 * it reaps the child in each case.
 */
#include "platform/env/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace env {

std::unique_ptr<PipedChild> PipedChild::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return nullptr;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2];
  int out[2];
  // Close-on-exec keeps the original ends out of the new program; the dup2 copies lack the flag
  // and survive.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  std::unique_ptr<PipedChild> child(new PipedChild);
  child->pid_ = pid;
  child->in_ = in[1];
  child->out_ = out[0];
  return child;
}

PipedChild::~PipedChild() {
  CloseInput();
  ::close(out_);
  // 200 rounds of 10 ms make the two seconds.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string PipedChild::ReadLine() {
  std::string line;
  // Reading single bytes takes nothing past the line end, so a Read() afterwards starts at the
  // right place.
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool PipedChild::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PipedChild::Read(char* out, size_t n, std::chrono::milliseconds limit) {
  while (n > 0) {
    // The limit starts anew for each wait, so a slow but steady child can take longer in total.
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(out_, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void PipedChild::CloseInput() {
  if (in_ >= 0) ::close(in_);
  // Marks the end as closed, so a second call, such as the destructor's, does nothing.
  in_ = -1;
}

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace env
