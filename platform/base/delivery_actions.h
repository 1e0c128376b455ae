#ifndef PLATFORM_BASE_DELIVERY_ACTIONS_H_
#define PLATFORM_BASE_DELIVERY_ACTIONS_H_

#include <functional>

namespace base {

// What rides on an answer reaching whoever asked for it: `delivered` runs
// once it has, `not_delivered` once it cannot. At most one of the two runs,
// once; either may be empty. Carried unchanged from the code that makes the
// answer to the code that learns its fate.
struct DeliveryActions {
  std::function<void()> delivered;
  std::function<void()> not_delivered;

  bool empty() const { return !delivered && !not_delivered; }
  // The action for the fate `ok`, taken out; the other is dropped.
  std::function<void()> Take(bool ok) {
    std::function<void()> action = std::move(ok ? delivered : not_delivered);
    delivered = nullptr;
    not_delivered = nullptr;
    return action;
  }
};

}  // namespace base

#endif  // PLATFORM_BASE_DELIVERY_ACTIONS_H_
