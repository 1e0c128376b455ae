#ifndef TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_
#define TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_

#include <deque>
#include <map>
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
// fails with "unscripted"; one scripted with Hold() keeps its Reply for the
// test (TakeHeld()).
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
  std::vector<Reply> TakeHeld() {
    base::MutexLock l(&mu_);
    return std::exchange(held_, {});
  }

  void GetTelemetryHandler(const GetHealthReq& req, Reply reply) override {
    Answer("GetTelemetryHandler", std::to_string(req.RunID), std::move(reply));
  }
  void TelemetryOptInHandler(const OptInReq& req, Reply reply) override {
    Answer("TelemetryOptInHandler", req.OptInInfo, std::move(reply));
  }
  void UpdateAgentConfig(const AgtPelInfo& req, Reply reply) override {
    Answer("UpdateAgentConfig", req.Asi.AgtPort, std::move(reply));
  }

 private:
  void Answer(const std::string& method, const std::string& arg, Reply reply) {
    std::optional<MethodOutcome> next;
    {
      base::MutexLock l(&mu_);
      calls_.push_back(method + " " + arg);
      std::deque<std::optional<MethodOutcome>>& queue = script_[method];
      if (queue.empty()) {
        MethodOutcome unscripted;
        unscripted.call_error = base::Status::Error("unscripted");
        next = std::move(unscripted);
      } else {
        next = std::move(queue.front());
        queue.pop_front();
      }
      if (!next) {
        held_.push_back(std::move(reply));
        return;
      }
    }
    reply.Send(std::move(*next));
  }

  mutable base::Mutex mu_;
  std::map<std::string, std::deque<std::optional<MethodOutcome>>> script_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<Reply> held_ GUARDED_BY(mu_);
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
