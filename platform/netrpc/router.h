#ifndef PLATFORM_NETRPC_ROUTER_H_
#define PLATFORM_NETRPC_ROUTER_H_

// Internal to platform/netrpc.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/netrpc/debug_page.h"
#include "platform/netrpc/service.h"
#include "platform/tasks/pool.h"

namespace netrpc::internal {

struct MethodEntry {
  Method method;
  std::atomic<uint64_t> calls{0};
  // Where the method's calls wait their turn when it has a line of its own
  // (Method::in_order); else null: each connection's queue.
  std::shared_ptr<tasks::Queue> queue;
};

// The services a server offers, and the method each call names. Register()
// before serving; the rest is thread-safe.
class Router {
 public:
  // Fails for an empty or dotted name, a name already registered, no
  // methods, a duplicate or dotted method name, or a method without schemas
  // or handler, with the peers' texts.
  base::Status Register(Service service);

  // The method "<service>.<method>" names, or null with *error set to the
  // peers' text for a call that cannot be routed.
  MethodEntry* Route(const std::string& service_method, std::string* error) const;

  // Call counts and signatures, services and methods sorted by name.
  std::vector<ServiceStats> Stats() const;
  // Every method, to give each its own queue where it asks for one.
  // REQUIRES: not serving yet.
  template <typename Visit>
  void ForEachMethod(const Visit& visit) {
    for (auto& [name, methods] : services_) {
      for (auto& [method_name, entry] : methods) visit(*entry);
    }
  }

 private:
  using Methods = std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>>;
  std::map<std::string, Methods, std::less<>> services_;
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_ROUTER_H_
