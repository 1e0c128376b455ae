#ifndef TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_
#define TELEMETRY_AGENT_MANAGER_TEST_UTIL_H_

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/base/mutex.h"

#include "telemetry/agent/manager/handler.h"
#include "tests/util/test_context.h"

namespace agent {

// The test context with the directories of its paths made.
struct TestContext : telemetry::testing::TestContext {
  TestContext() { MakeDirs(); }
};

// Method bodies that hand out scripted outcomes in order and record the
// arguments they were called with ("GetTelemetryHandler 1",
// "TelemetryOptInHandler yes", "UpdateAgentConfig 8001"). An unscripted call
// fails with "unscripted".
class ScriptedMethods : public HandlerMethods {
 public:
  void Script(const std::string& method, MethodOutcome outcome) {
    base::MutexLock l(&mu_);
    script_[method].push_back(std::move(outcome));
  }
  std::vector<std::string> calls() const {
    base::MutexLock l(&mu_);
    return calls_;
  }

  MethodOutcome GetTelemetryHandler(const GetHealthReq& req) override {
    return Next("GetTelemetryHandler", std::to_string(req.RunID));
  }
  MethodOutcome TelemetryOptInHandler(const OptInReq& req) override {
    return Next("TelemetryOptInHandler", req.OptInInfo);
  }
  MethodOutcome UpdateAgentConfig(const AgtPelInfo& req) override {
    return Next("UpdateAgentConfig", req.Asi.AgtPort);
  }

 private:
  MethodOutcome Next(const std::string& method, const std::string& arg) {
    base::MutexLock l(&mu_);
    calls_.push_back(method + " " + arg);
    std::deque<MethodOutcome>& queue = script_[method];
    if (queue.empty()) {
      MethodOutcome unscripted;
      unscripted.call_error = base::Status::Error("unscripted");
      return unscripted;
    }
    MethodOutcome next = std::move(queue.front());
    queue.pop_front();
    return next;
  }

  mutable base::Mutex mu_;
  std::map<std::string, std::deque<MethodOutcome>> script_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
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
