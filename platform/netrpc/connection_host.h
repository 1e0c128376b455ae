#ifndef PLATFORM_NETRPC_CONNECTION_HOST_H_
#define PLATFORM_NETRPC_CONNECTION_HOST_H_

// Internal to platform/netrpc.

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/gob/gob.h"
#include "platform/netrpc/completions.h"
#include "platform/netrpc/input_budget.h"
#include "platform/netrpc/router.h"
#include "platform/netrpc/scheduler.h"
#include "platform/netrpc/server.h"

namespace netrpc::internal {

class Connection;

// What a server's connections share and tell it: the server as its
// connections see it. Every member is for the event loop thread, but
// completions(), which never changes and which call threads use too.
class ConnectionHost {
 public:
  virtual asio::io_context& io() = 0;
  virtual const ServerOptions& options() const = 0;
  virtual const Router& router() const = 0;
  virtual InputBudget& budget() = 0;
  // Runs the calls that go to call threads, and the delivery actions.
  virtual Scheduler& pool() = 0;
  virtual const std::shared_ptr<Completions>& completions() = 0;
  // Where a connection's reads land first (one read at a time on the loop).
  virtual std::span<char> scratch() = 0;
  // Gives `encoder` the server-wide type ids up to and including `schema`;
  // *numbered counts the ids it has.
  virtual void NumberTypes(const gob::StructSchema& schema, gob::Encoder* encoder,
                           size_t* numbered) = 0;
  // The page served at `path`; null when none is.
  virtual const Page* FindPage(std::string_view path) const = 0;
  // `c` has begun its RPC stream.
  virtual void StreamStarted(Connection& c) = 0;
  // `c` is closed.
  virtual void Closed(Connection& c) = 0;

 protected:
  ~ConnectionHost() = default;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_CONNECTION_HOST_H_
