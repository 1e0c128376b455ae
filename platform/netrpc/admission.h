#ifndef PLATFORM_NETRPC_ADMISSION_H_
#define PLATFORM_NETRPC_ADMISSION_H_

// Internal to platform/netrpc.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace netrpc::internal {

class Connection;

// The open connections of a server, and which new ones it takes, so that no
// peer address can keep another out:
//  - one address holds at most `per_address` connections;
//  - at most `total` are open; at that count a connection from an address
//    that holds fewer than the address holding the most (by two or more)
//    takes the place of one of the latter's: the oldest that has not begun
//    its stream, else the oldest that has left a call unfinished for
//    `unfinished_call_limit` (Connection::UnfinishedCallSince()), else the
//    oldest idle one;
//  - a connection that has not begun its stream within the head time
//    limit is closed (the server sweeps them: WaitingSince()).
// For the event loop thread.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    enum Verdict { kAdmit, kServerFull, kAddressFull } verdict = kAdmit;
    // kAdmit at the limit: close this one first.
    std::shared_ptr<Connection> evict;
    // What `evict` was doing, for the log.
    enum Held { kNoStream, kUnfinishedCall, kIdle } held = kNoStream;
    // For the log: the address holding the most, and how many.
    asio::ip::address biggest;
    size_t biggest_holds = 0;
  };

  Admission(size_t total, size_t per_address, Clock::duration unfinished_call_limit);

  // Whether a connection from `from` may come in now.
  Decision Decide(const asio::ip::address& from, Clock::time_point now) const;
  void Add(std::shared_ptr<Connection> c, const asio::ip::address& from, Clock::time_point now);
  // `c` has begun its stream: no head time limit any more.
  void StreamStarted(const Connection& c);
  void Remove(const Connection& c);

  // The connections that have not begun their stream and came in at or
  // before `accepted_by`, oldest first, with their addresses.
  std::vector<std::pair<std::shared_ptr<Connection>, asio::ip::address>> WaitingSince(
      Clock::time_point accepted_by) const;
  // When the oldest connection without a stream came in.
  std::optional<Clock::time_point> OldestWaiting() const;

  size_t size() const { return entries_.size(); }
  std::vector<std::shared_ptr<Connection>> All() const;

  // IPv4 peers of a dual-stack socket as the IPv4 addresses they are.
  static asio::ip::address Plain(const asio::ip::address& a);

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  struct Entry {
    std::shared_ptr<Connection> connection;
    asio::ip::address from;
    Clock::time_point accepted;
    bool waiting = true;                           // no stream yet
    std::list<Entries::iterator>::iterator place;  // in waiting_ while waiting
  };

  size_t HeldBy(const asio::ip::address& from) const;

  const size_t total_;
  const size_t per_address_;
  const Clock::duration unfinished_call_limit_;
  Entries entries_;                       // in the order they came
  std::list<Entries::iterator> waiting_;  // those without a stream, in order
  std::unordered_map<const Connection*, Entries::iterator> index_;
  std::map<asio::ip::address, size_t> held_;  // connections per address
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_ADMISSION_H_
