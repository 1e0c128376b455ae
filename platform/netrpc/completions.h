#ifndef PLATFORM_NETRPC_COMPLETIONS_H_
#define PLATFORM_NETRPC_COMPLETIONS_H_

// Internal to platform/netrpc.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/base/thread_annotations.h"
#include "platform/netrpc/router.h"
#include "platform/netrpc/scheduler.h"
#include "platform/netrpc/service.h"

namespace netrpc::internal {

class Connection;

// A decoded call on its way through the server: routed, run, answered.
struct PendingCall {
  MethodEntry* method = nullptr;
  std::string service_method;
  uint64_t seq = 0;
  std::unique_ptr<Call> call;
  base::Status status;
  // The argument's bytes that count against the input budget until the call
  // is answered (see Connection): 0 for a usual argument.
  size_t argument_bytes = 0;
};

// Calls finished away from the event loop (on call threads, or deferred
// ones from anywhere), handed to the loop: one wake-up of the loop serves
// every call that finished meanwhile, and each connection writes them with
// one write. Shared by the server and the deferred calls, which may finish
// after the server is gone: once detached, a call that finishes is not
// delivered. Thread-safe.
class Completions : public std::enable_shared_from_this<Completions> {
 public:
  // `pool` runs the delivery actions of calls whose connection is gone; it
  // is used only while attached.
  Completions(asio::io_context& io, Scheduler& pool) : io_(&io), pool_(pool) {}
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  // `connection` is null when the call's connection is gone: the reply is
  // not delivered, and its action runs on a call thread all the same.
  void Post(std::shared_ptr<Connection> connection, std::shared_ptr<PendingCall> call)
      EXCLUDES(mu_);
  // From the server's destructor.
  void Detach() EXCLUDES(mu_);

 private:
  // On the loop: the finished calls go to their connections.
  void Run() EXCLUDES(mu_);

  base::Mutex mu_;
  asio::io_context* io_ GUARDED_BY(mu_);
  Scheduler& pool_;
  std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<PendingCall>>> done_
      GUARDED_BY(mu_);
};

// Runs a reply's delivered or not-delivered action on a call thread (it
// may block); one that throws must not take the thread down with it.
void RunDeliveryAction(Scheduler& pool, std::function<void()> action);

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_COMPLETIONS_H_
