#ifndef PLATFORM_NETRPC_SERVICE_H_
#define PLATFORM_NETRPC_SERVICE_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/status.h"
#include "platform/gob/gob.h"

namespace netrpc {

// The call's error when its method body threw.
inline constexpr char kInternalErrorText[] = "rpc: internal error in the method";

// One call as a method sees it: the decoded argument, the reply record to
// fill (fresh, every field zero) and the actions tied to the reply's
// delivery. Owned by the server; valid for the duration of the handler.
class Call {
 public:
  Call(const gob::StructSchema& arg_schema, const gob::StructSchema& reply_schema)
      : arg_(arg_schema), reply_(reply_schema) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const gob::Record& arg() const { return arg_; }
  gob::Record& reply() { return reply_; }

  // `action` runs (on a call thread, once) only after the whole reply of
  // this call has reached the peer as far as TCP tells: every byte written
  // and acknowledged by the peer's stack, and after that the peer sent more,
  // closed its side in order, or ServerOptions::delivery_confirm_wait passed
  // without a reset. It does not run when the method returns an error, when
  // the connection fails, is reset or is gone before that, when its output
  // stalls (ServerOptions::output_progress_limit), or when the server shuts
  // down first.
  void AfterSend(std::function<void()> action) { after_send_ = std::move(action); }
  // `action` runs instead of the after-send action in each of those cases.
  void OnNotDelivered(std::function<void()> action) { not_delivered_ = std::move(action); }

  // For the server.
  gob::Record& mutable_arg() { return arg_; }
  std::function<void()> TakeAfterSend() { return std::exchange(after_send_, nullptr); }
  std::function<void()> TakeNotDelivered() { return std::exchange(not_delivered_, nullptr); }

 private:
  gob::Record arg_;
  gob::Record reply_;
  std::function<void()> after_send_;
  std::function<void()> not_delivered_;
};

// A method body: fills call->reply() and returns OK, or returns an error
// whose text the peer receives as the call's error (the reply record is
// then not sent). An error with an empty text counts as success, as on the
// peer's side. Runs on one of the server's call threads, possibly at the
// same time as other calls of the same or other methods. An exception that
// escapes it fails the call with kInternalErrorText.
using MethodHandler = std::function<base::Status(Call* call)>;

struct Method {
  std::string name;  // "GetTelemetryHandler"
  // Schemas of the argument and the reply record. REQUIRES: they outlive the
  // server (in practice: statics).
  const gob::StructSchema* arg = nullptr;
  const gob::StructSchema* reply = nullptr;
  MethodHandler handler;
};

// A named set of methods, called as "<name>.<method>".
struct Service {
  std::string name;
  std::vector<Method> methods;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SERVICE_H_
