#ifndef PLATFORM_NETRPC_SERVICE_H_
#define PLATFORM_NETRPC_SERVICE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/delivery_actions.h"
#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/base/thread_annotations.h"
#include "platform/gob/gob.h"

namespace netrpc {

namespace internal {
class DeferredState;
}  // namespace internal

class Call;

// The call's error when a deferred call's every DeferredReply is gone
// without Finish().
inline constexpr char kDroppedReplyText[] = "rpc: the method dropped the call without a reply";

// A call whose method returned without answering it (Call::Defer()): the
// reply goes out when Finish() is called, from any thread. Meanwhile the
// call thread serves other calls. Copies share the one call; when the last
// copy goes without Finish(), the call fails with kDroppedReplyText.
class DeferredReply {
 public:
  DeferredReply() = default;
  explicit DeferredReply(std::shared_ptr<internal::DeferredState> state)
      : state_(std::move(state)) {}

  // The call: fill its reply record and delivery actions before Finish().
  // Not thread-safe: one thread at a time, and none once Finish() has
  // begun. REQUIRES: valid().
  Call& call() const;
  // Answers the call as a method that returns `status` would (see
  // MethodHandler). The first Finish() counts; later ones do nothing.
  // Thread-safe. Once the server is gone the reply cannot go out: the
  // call's not-delivered action then runs here.
  void Finish(base::Status status = base::Status::Ok()) const;

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<internal::DeferredState> state_;
};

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

  // What rides on the reply. `delivered` runs (on a call thread, once) only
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

  // Keeps the call open after the method returns: the method's status is
  // then ignored, and the call is answered by the returned handle's
  // Finish(). For a method that would otherwise hold its call thread while
  // it waits (on the network, say). The call stays valid until then. Once
  // per call.
  DeferredReply Defer();

  // For the server.
  gob::Record& mutable_arg() { return arg_; }
  // Set when the method deferred the call; the server takes it once the
  // method has returned.
  std::shared_ptr<internal::DeferredState> TakeDeferral() { return std::move(deferral_); }

 private:
  gob::Record arg_;
  gob::Record reply_;
  base::DeliveryActions delivery_;
  std::shared_ptr<internal::DeferredState> deferral_;
};

namespace internal {

// What the copies of one DeferredReply share: the call's outcome, and where
// it goes once both the method has returned and Finish() has been called.
// Thread-safe.
class DeferredState {
 public:
  using Sink = std::function<void(base::Status)>;

  explicit DeferredState(Call* call) : call_(call) {}
  // The last copy gone without Finish(): the call fails.
  ~DeferredState();
  DeferredState(const DeferredState&) = delete;
  DeferredState& operator=(const DeferredState&) = delete;

  Call& call() const { return *call_; }
  void Finish(base::Status status) EXCLUDES(mu_);
  // Where the outcome goes (the server, once the method has returned).
  // False when Finish() came first: the outcome is then *early, and `sink`
  // is dropped.
  bool Attach(Sink sink, base::Status* early) EXCLUDES(mu_);

 private:
  Call* const call_;
  base::Mutex mu_;
  Sink sink_ GUARDED_BY(mu_);
  // Finish() came before the sink: the outcome waits here.
  std::optional<base::Status> early_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace internal

// A method body: fills call->reply() and returns OK, or returns an error
// whose text the peer receives as the call's error (the reply record is
// then not sent). An error with an empty text counts as success, as on the
// peer's side. Runs on one of the server's call threads (or, for a quick
// method, on its event loop), possibly at the same time as other calls of
// the same or other methods. An exception that escapes it fails the call
// with kInternalErrorText.
using MethodHandler = std::function<base::Status(Call* call)>;

struct Method {
  std::string name;  // "GetTelemetryHandler"
  // Schemas of the argument and the reply record. REQUIRES: they outlive the
  // server (in practice: statics).
  const gob::StructSchema* arg = nullptr;
  const gob::StructSchema* reply = nullptr;
  MethodHandler handler;
  // A body that takes microseconds and never waits (on the network, a
  // lock held across slow work, a disk flush): it runs on the event loop
  // where its call was decoded, without a hand-over to a call thread. What
  // may wait goes elsewhere (Call::Defer()). A quick body blocks every
  // connection while it runs.
  bool quick = false;
};

// A named set of methods, called as "<name>.<method>".
struct Service {
  std::string name;
  std::vector<Method> methods;
};

}  // namespace netrpc

#endif  // PLATFORM_NETRPC_SERVICE_H_
