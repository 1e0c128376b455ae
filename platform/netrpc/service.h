#ifndef PLATFORM_NETRPC_SERVICE_H_
#define PLATFORM_NETRPC_SERVICE_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/base/delivery_actions.h"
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

  // What rides on the reply. `delivered` runs (on the pool, once) only
  // after the whole reply of this call has reached the peer as far as TCP
  // tells: every byte written and acknowledged by the peer's stack, and
  // after that the peer closed its side in order, or
  // ServerOptions::delivery_confirm_wait passed without a reset. More calls
  // from the peer are no sign: a multiplexing client sends them unread.
  // `not_delivered` runs instead when the method returns an error, when the
  // connection fails, is reset or is gone before that, when its output
  // stalls (ServerOptions::output_progress_limit), or when the server shuts
  // down first.
  base::DeliveryActions& delivery() { return delivery_; }

  // For the server.
  gob::Record& mutable_arg() { return arg_; }

 private:
  gob::Record arg_;
  gob::Record reply_;
  base::DeliveryActions delivery_;
};

// A method body: fills call->reply() and returns OK, or returns an error
// whose text the peer receives as the call's error (the reply record is
// then not sent). An error with an empty text counts as success, as on the
// peer's side. Runs on a thread of the server's work pool, possibly at the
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
  // The method's calls run one at a time, across all connections, in the
  // order the server decoded them, each once the one before has answered
  // (a call's place in that line does not count against its connection's
  // calls running at once).
  bool in_order = false;
};

// A named set of methods, called as "<name>.<method>".
struct Service {
  std::string name;
  std::vector<Method> methods;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SERVICE_H_
