/*
 * Checks services as they are registered, keeps their methods in nested sorted maps, and resolves
 * a call's dotted name against them. Each method sits in its own heap entry, so the pointer
 * Route() returns does not move as the maps grow; the call counter is bumped through that pointer
 * and read back by Stats().
 */
#include "platform/netrpc/router.h"

#include <utility>

#include "platform/base/str_util.h"

namespace netrpc::internal {

base::Status Router::Register(Service service) {
  auto bad = [&](std::string_view why) {
    return base::Status::Error(base::StrCat("rpc.Register: ", why));
  };
  if (service.name.empty()) return bad("no service name");
  if (service.name.find('.') != std::string::npos) {
    return bad(base::StrCat("service name ", service.name, " contains a dot"));
  }
  if (services_.contains(service.name)) {
    return base::Status::Error(base::StrCat("rpc: service already defined: ", service.name));
  }
  if (service.methods.empty()) {
    return bad(base::StrCat("type ", service.name, " has no exported methods of suitable type"));
  }
  // Built aside and moved into services_ only after every method has passed, so a failure halfway
  // registers nothing of the service.
  Methods methods;
  for (Method& m : service.methods) {
    if (m.name.empty() || m.name.find('.') != std::string::npos) {
      return bad(base::StrCat("method name \"", m.name, "\" of ", service.name, " is not valid"));
    }
    if (m.arg == nullptr || m.reply == nullptr || !m.handler) {
      return bad(base::StrCat("method ", service.name, ".", m.name,
                              " lacks an argument or reply schema or a body"));
    }
    if (methods.contains(m.name)) {
      return bad(base::StrCat("method ", service.name, ".", m.name, " defined twice"));
    }
    auto entry = std::make_unique<MethodEntry>();
    // Copied before `m` is moved into the entry, because the map key still needs the name.
    std::string name = m.name;
    entry->method = std::move(m);
    methods.emplace(std::move(name), std::move(entry));
  }
  services_.emplace(std::move(service.name), std::move(methods));
  return base::Status::Ok();
}

MethodEntry* Router::Route(const std::string& service_method, std::string* error) const {
  // Splits at the last dot: "A.B.C" looks for service "A.B", which Register() refuses, so it gets
  // the service error. "A." names an empty method, which can't be registered either.
  const size_t dot = service_method.rfind('.');
  if (dot == std::string::npos) {
    *error = "rpc: service/method request ill-formed: " + service_method;
    return nullptr;
  }
  auto s = services_.find(std::string_view(service_method).substr(0, dot));
  if (s == services_.end()) {
    *error = "rpc: can't find service " + service_method;
    return nullptr;
  }
  auto m = s->second.find(std::string_view(service_method).substr(dot + 1));
  if (m == s->second.end()) {
    *error = "rpc: can't find method " + service_method;
    return nullptr;
  }
  return m->second.get();
}

std::vector<ServiceStats> Router::Stats() const {
  std::vector<ServiceStats> out;
  for (const auto& [name, methods] : services_) {
    ServiceStats s{name, {}};
    for (const auto& [method_name, entry] : methods) {
      // Relaxed is enough: the counter guards no other data, so a page may merely show a count
      // slightly behind.
      s.methods.push_back(MethodStats{method_name, entry->method.arg->name,
                                      entry->method.reply->name,
                                      entry->calls.load(std::memory_order_relaxed)});
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace netrpc::internal
