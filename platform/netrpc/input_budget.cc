/*
 * Limits undecoded input by lending a fixed number of grants. A connection asks Room before it
 * reads, calls Wait when it needs a grant and none is free, reports changes through Update and
 * finishes with Close. A returned grant passes straight to the first waiter, leaving grants_out_
 * unchanged.
 */
#include "platform/netrpc/input_budget.h"

#include <algorithm>

namespace netrpc::internal {

InputBudget::InputBudget(size_t total_bytes, size_t grant_bytes, size_t own_bytes)
    : grant_bytes_(grant_bytes),
      own_bytes_(own_bytes),
      max_grants_(std::max<size_t>(1, total_bytes / std::max<size_t>(1, grant_bytes))) {}

size_t InputBudget::Room(Account& a, size_t held) {
  if (!a.grant_ && !a.in_line_ && grants_out_ < max_grants_ && line_.empty()) {
    ++grants_out_;
    a.grant_ = true;
  }
  // With 100 own bytes, a grant of 1000 and 40 held, the room is 1060.
  const size_t cap = own_bytes_ + (a.grant_ ? grant_bytes_ : 0);
  return held < cap ? cap - held : 0;
}

void InputBudget::Wait(Account& a) {
  if (a.in_line_ || a.grant_) return;
  a.place_ = line_.insert(line_.end(), &a);
  a.in_line_ = true;
}

void InputBudget::Update(Account& a, size_t held) {
  if (held != a.held_) {
    undecoded_ = undecoded_ - a.held_ + held;
    undecoded_seen_.store(undecoded_, std::memory_order_relaxed);
    a.held_ = held;
  }
  if (!a.grant_ || held > own_bytes_) return;
  a.grant_ = false;
  if (line_.empty()) {
    --grants_out_;
    return;
  }
  // Handed on as it is, in the order the accounts began to wait.
  Account* next = line_.front();
  line_.pop_front();
  next->in_line_ = false;
  next->grant_ = true;
  next->on_grant_();
}

void InputBudget::Close(Account& a) {
  if (a.in_line_) {
    // place_ is a valid iterator only while in_line_ is set.
    line_.erase(a.place_);
    a.in_line_ = false;
  }
  Update(a, 0);
}

}  // namespace netrpc::internal
