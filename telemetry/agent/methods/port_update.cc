#include "telemetry/agent/methods/port_update.h"

#include <utility>

namespace agent {

PortUpdates::PortUpdates(AgentState& state, Reregister reregister)
    : state_(state), reregister_(std::move(reregister)) {}

PortUpdates::~PortUpdates() {
  std::thread task;
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
    task = std::move(thread_);
  }
  if (task.joinable()) task.join();
}

std::string PortUpdates::Latest() const {
  if (pending_.has_value()) return *pending_;
  if (running_.has_value()) return *running_;
  return state_.agent_port();
}

bool PortUpdates::Settled(const std::string& port) const {
  base::MutexLock l(&mu_);
  if (pending_.has_value() || running_.has_value()) return false;
  const std::string current = state_.agent_port();
  return current.empty() || current == port;
}

void PortUpdates::Update(const std::string& port, std::function<void()> done) {
  std::thread ended;  // the task's previous thread, done with its work
  {
    base::MutexLock l(&mu_);
    const std::string latest = Latest();
    if (latest.empty() || stopping_) {
      // No port to change (yet, or any more): nothing happens.
    } else if (latest == port) {
      // Asked for already: answered with the registration that covers it,
      // or now when it is the port kept.
      if (pending_.has_value()) {
        pending_waiters_.push_back(std::move(done));
        return;
      }
      if (running_.has_value()) {
        running_waiters_.push_back(std::move(done));
        return;
      }
    } else if (running_.has_value() && *running_ == port) {
      // Back to the port being registered: what was pending is dropped, and
      // its callers wait for that registration, which leaves their port.
      pending_.reset();
      for (auto& w : pending_waiters_) running_waiters_.push_back(std::move(w));
      pending_waiters_.clear();
      running_waiters_.push_back(std::move(done));
      return;
    } else {
      // Replaces what was pending: its callers wait for this one.
      pending_ = port;
      pending_waiters_.push_back(std::move(done));
      if (!task_) {
        task_ = true;
        ended = std::move(thread_);
        thread_ = std::thread([this] { Run(); });
      }
      done = nullptr;
    }
  }
  if (ended.joinable()) ended.join();
  if (done) done();
}

void PortUpdates::Run() {
  for (;;) {
    std::string port;
    bool registers = false;
    {
      base::MutexLock l(&mu_);
      if (!pending_.has_value()) {
        task_ = false;
        return;
      }
      running_ = std::move(pending_);
      pending_.reset();
      running_waiters_ = std::move(pending_waiters_);
      pending_waiters_.clear();
      port = *running_;
      registers = !stopping_;
    }
    if (registers) reregister_(state_.telemetry_server_addr(), port);
    Waiters answered;
    {
      base::MutexLock l(&mu_);
      // Whether or not the registration succeeded.
      if (registers) state_.set_agent_port(port);
      running_.reset();
      answered = std::move(running_waiters_);
      running_waiters_.clear();
    }
    for (auto& done : answered) done();
  }
}

}  // namespace agent
