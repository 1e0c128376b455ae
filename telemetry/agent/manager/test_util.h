#ifndef TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_
#define TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

#include "telemetry/agent/contract/handler_methods.h"
#include "tests/util/test_context.h"

namespace agent {

// The test context with the directories of its paths made.
struct TestContext : telemetry::testing::TestContext {
  TestContext() { MakeDirs(); }
};

// Method bodies that answer with scripted outcomes in order and record the
// arguments they were called with ("GetTelemetryHandler 1",
// "TelemetryOptInHandler yes", "UpdateAgentConfig 8001"). An unscripted call
// fails with "unscripted"; one scripted with Hold() waits, holding its
// thread, until the test releases it with its outcome (Release()).
class ScriptedMethods : public HandlerMethods {
 public:
  void Script(const std::string& method, MethodOutcome outcome) {
    base::MutexLock l(&mu_);
    script_[method].push_back(std::move(outcome));
  }
  void Hold(const std::string& method) {
    base::MutexLock l(&mu_);
    script_[method].push_back(std::nullopt);
  }
  std::vector<std::string> calls() const {
    base::MutexLock l(&mu_);
    return calls_;
  }
  // Waits (at most 10 s) until `n` calls are held; false if they are not.
  bool WaitHeld(size_t n) {
    base::MutexLock l(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held_.size() < n) {
      if (!cv_.WaitUntil(l, deadline)) return false;
    }
    return true;
  }
  // The call of `method` held longest returns `outcome`; false when none is
  // held.
  bool Release(const std::string& method, MethodOutcome outcome) {
    base::MutexLock l(&mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first != method) continue;
      *it->second = std::move(outcome);
      held_.erase(it);
      cv_.NotifyAll();
      return true;
    }
    return false;
  }

  MethodOutcome GetTelemetryHandler(const GetHealthReq& req) override {
    return Answer("GetTelemetryHandler", std::to_string(req.RunID));
  }
  MethodOutcome TelemetryOptInHandler(const OptInReq& req) override {
    return Answer("TelemetryOptInHandler", req.OptInInfo);
  }
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) override {
    return Answer("UpdateAgentConfig", req.Asi.AgtPort);
  }

 private:
  MethodOutcome Answer(const std::string& method, const std::string& arg) {
    base::MutexLock l(&mu_);
    calls_.push_back(method + " " + arg);
    std::deque<std::optional<MethodOutcome>>& queue = script_[method];
    if (queue.empty()) {
      MethodOutcome unscripted;
      unscripted.call_error = base::Status::Error("unscripted");
      return unscripted;
    }
    std::optional<MethodOutcome> next = std::move(queue.front());
    queue.pop_front();
    if (next) return std::move(*next);
    auto slot = std::make_shared<std::optional<MethodOutcome>>();
    held_.emplace_back(method, slot);
    cv_.NotifyAll();
    while (!slot->has_value()) cv_.Wait(l);
    return std::move(**slot);
  }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, std::deque<std::optional<MethodOutcome>>> script_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  // The calls held, in the order they came, and where each one's outcome
  // goes.
  std::deque<std::pair<std::string, std::shared_ptr<std::optional<MethodOutcome>>>> held_
      GUARDED_BY(mu_);
};

inline MethodOutcome Success(std::string json = "") {
  MethodOutcome o;
  o.reply.HttpRespCode = 200;
  o.reply.JsonBytes = std::move(json);
  return o;
}

inline MethodOutcome HandledFailure(const ErrorCodeT& code, std::string message) {
  MethodOutcome o;
  o.reply.Err = true;
  o.reply.HttpErrorCode = code;
  o.reply.HttpErrorMessage = std::move(message);
  o.reply.HttpRespCode = 500;
  return o;
}

inline MethodOutcome CallError(std::string text) {
  MethodOutcome o;
  o.call_error = base::Status::Error(std::move(text));
  return o;
}

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_
