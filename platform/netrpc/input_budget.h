#ifndef PLATFORM_NETRPC_INPUT_BUDGET_H_
#define PLATFORM_NETRPC_INPUT_BUDGET_H_

// Internal to platform/netrpc.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <utility>

namespace netrpc::internal {

// The bytes read from the peers and not yet decoded, across a server's
// connections. Each connection (an Account) may hold `own_bytes` of its
// own; beyond that it needs a grant of `grant_bytes`, of which the budget
// has as many as `total_bytes` allows (at least one). A grant covers the
// longest value a stream may need whole, so its holder never waits for the
// budget again before it can decode: the budget cannot lock up with every
// connection holding half a message. When none is free, the connections
// that need one wait in line and get them in the order they began to wait;
// nobody takes a free grant past the line.
//
// Every member but undecoded() is for the server's event loop thread only.
class InputBudget {
 public:
  // One connection's share: what it holds, whether it holds a grant, its
  // place in line. Only the budget touches it.
  class Account {
   public:
    // `on_grant` runs when the account's turn in line has come: it holds a
    // grant now (called on the loop, from another account's Update or
    // Close; the connection reads on in a handler of its own).
    explicit Account(std::function<void()> on_grant) : on_grant_(std::move(on_grant)) {}
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

   private:
    friend class InputBudget;
    const std::function<void()> on_grant_;
    size_t held_ = 0;
    bool grant_ = false;
    bool in_line_ = false;
    std::list<Account*>::iterator place_;
  };

  InputBudget(size_t total_bytes, size_t grant_bytes, size_t own_bytes);
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // How many bytes `a`, holding `held` undecoded bytes now, may read; takes
  // a grant for it when it needs one, one is free and nobody waits. 0: it
  // must wait for one (Wait), or, holding one already, its stream cannot go
  // on.
  size_t Room(Account& a, size_t held);
  bool holds_grant(const Account& a) const { return a.grant_; }
  // What an account may hold without a grant.
  size_t own_bytes() const { return own_bytes_; }
  // Puts `a` in line for a grant.
  void Wait(Account& a);
  // `a` holds `held` bytes now; its grant goes back (to the first in line)
  // once that fits in its own bytes.
  void Update(Account& a, size_t held);
  // `a` is done: out of line, holding nothing.
  void Close(Account& a);

  // Undecoded bytes across all accounts, as last updated. Thread-safe.
  size_t undecoded() const { return undecoded_seen_.load(std::memory_order_relaxed); }

 private:
  const size_t grant_bytes_;
  const size_t own_bytes_;
  const size_t max_grants_;
  size_t grants_out_ = 0;
  std::list<Account*> line_;
  size_t undecoded_ = 0;
  std::atomic<size_t> undecoded_seen_{0};
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_INPUT_BUDGET_H_
