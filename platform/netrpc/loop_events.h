#ifndef PLATFORM_NETRPC_LOOP_EVENTS_H_
#define PLATFORM_NETRPC_LOOP_EVENTS_H_

// Internal to platform/netrpc.

#include <asio.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace netrpc::internal {

// The one way work on the pool hands something to the event loop (a call's
// result, a streamed field's next bytes ready, a page rendered): an event
// posted from any thread runs on the loop, in the order posted, and one
// wake-up of the loop runs every event posted meanwhile. Shared by the
// server and the work it handed out, which may end after the server is
// gone: once detached, an event is not run, and its `gone` runs instead,
// on the posting thread. Thread-safe.
class LoopEvents : public std::enable_shared_from_this<LoopEvents> {
 public:
  explicit LoopEvents(asio::io_context& io) : io_(&io) {}
  LoopEvents(const LoopEvents&) = delete;
  LoopEvents& operator=(const LoopEvents&) = delete;

  void Post(std::function<void()> event, std::function<void()> gone = nullptr) EXCLUDES(mu_);
  // From the server's end: events posted from now on are not run. Those
  // posted before still run, on the loop as it is run out.
  void Detach() EXCLUDES(mu_);

 private:
  // On the loop: the events posted since the last wake-up.
  void Run() EXCLUDES(mu_);

  base::Mutex mu_;
  asio::io_context* io_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> events_ GUARDED_BY(mu_);
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_LOOP_EVENTS_H_
