/*
 * Keeps the books on open connections and picks which one must go when a newcomer finds the server
 * full. One list owns the entries in order of arrival; the waiting list and the pointer index hold
 * iterators into it, and a map counts connections per address, so adding and removing must update
 * all four together. Deciding changes nothing: the caller closes the connection named, if there is
 * one, and then adds the new one.
 */
#include "platform/netrpc/admission.h"

#include <algorithm>
#include <utility>

#include "platform/netrpc/connection.h"

namespace netrpc::internal {

// A limit of 0 counts as 1, so a server at its limit holds at least one connection.
Admission::Admission(size_t total, size_t per_address, Clock::duration unfinished_call_limit)
    : total_(std::max<size_t>(1, total)),
      per_address_(std::max<size_t>(1, per_address)),
      unfinished_call_limit_(unfinished_call_limit) {}

// Deciding and adding compare addresses as given and do not call this, so a peer seen in both
// forms counts as one only if the caller converts first.
asio::ip::address Admission::Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

size_t Admission::HeldBy(const asio::ip::address& from) const {
  auto it = held_.find(from);
  return it == held_.end() ? 0 : it->second;
}

Admission::Decision Admission::Decide(const asio::ip::address& from, Clock::time_point now) const {
  Decision d;
  const size_t mine = HeldBy(from);
  if (mine >= per_address_) {
    d.verdict = Decision::kAddressFull;
    return d;
  }
  if (entries_.size() < total_) return d;
  // Full: room is made only at the cost of the address that holds the
  // most, while it holds more than `from` will after taking its place.
  auto biggest = std::max_element(held_.begin(), held_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  d.verdict = Decision::kServerFull;
  // With 2 held by `from`, a biggest of 3 is refused (3 <= 3), while 4 gives one up and both end
  // at 3. This also refuses a newcomer whose own address is the biggest.
  if (biggest == held_.end() || biggest->second <= mine + 1) return d;
  d.biggest = biggest->first;
  d.biggest_holds = biggest->second;
  for (const Entries::iterator& e : waiting_) {
    if (e->from == d.biggest) {
      d.evict = e->connection;
      d.held = Decision::kNoStream;
      break;
    }
  }
  // A call left unfinished that long is no peer's call in transit (requests
  // go out whole): it goes before an idle connection, whose client may
  // still call.
  std::shared_ptr<Connection> idle;
  // The first idle connection is only remembered: the scan goes on, as a later entry with an
  // overdue call is preferred to it.
  for (auto e = entries_.begin(); d.evict == nullptr && e != entries_.end(); ++e) {
    if (e->from != d.biggest) continue;
    const std::optional<Clock::time_point> since = e->connection->UnfinishedCallSince();
    if (since && now - *since >= unfinished_call_limit_) {
      d.evict = e->connection;
      d.held = Decision::kUnfinishedCall;
    } else if (idle == nullptr && e->connection->Idle()) {
      idle = e->connection;
    }
  }
  if (d.evict == nullptr && idle != nullptr) {
    d.evict = std::move(idle);
    d.held = Decision::kIdle;
  }
  // With nothing to evict the verdict stays kServerFull, and the biggest holder is still reported.
  if (d.evict != nullptr) d.verdict = Decision::kAdmit;
  return d;
}

void Admission::Add(std::shared_ptr<Connection> c, const asio::ip::address& from,
                    Clock::time_point now) {
  // Taken before the move below leaves `c` empty.
  const Connection* key = c.get();
  Entry entry;
  entry.connection = std::move(c);
  entry.from = from;
  entry.accepted = now;
  // List iterators stay valid while other entries come and go, which lets the index and the
  // waiting list keep them.
  auto e = entries_.insert(entries_.end(), std::move(entry));
  e->place = waiting_.insert(waiting_.end(), e);
  index_.emplace(key, e);
  ++held_[from];
}

void Admission::StreamStarted(const Connection& c) {
  auto it = index_.find(&c);
  if (it == index_.end() || !it->second->waiting) return;
  // Cleared along with the erase, so that Remove() does not erase the same place again.
  it->second->waiting = false;
  waiting_.erase(it->second->place);
}

void Admission::Remove(const Connection& c) {
  auto it = index_.find(&c);
  if (it == index_.end()) return;
  Entries::iterator e = it->second;
  if (e->waiting) waiting_.erase(e->place);
  auto held = held_.find(e->from);
  // Counts that reach 0 are dropped, so the search for the biggest holder sees only addresses with
  // open connections.
  if (--held->second == 0) held_.erase(held);
  index_.erase(it);
  // Last: this may drop the last reference but the caller's.
  entries_.erase(e);
}

std::vector<std::pair<std::shared_ptr<Connection>, asio::ip::address>> Admission::WaitingSince(
    Clock::time_point accepted_by) const {
  std::vector<std::pair<std::shared_ptr<Connection>, asio::ip::address>> out;
  for (const Entries::iterator& e : waiting_) {
    // Entries wait in order of arrival, so the first one too young ends the search.
    if (e->accepted > accepted_by) break;
    out.emplace_back(e->connection, e->from);
  }
  return out;
}

std::optional<Admission::Clock::time_point> Admission::OldestWaiting() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front()->accepted;
}

// A copy, so the caller may close connections while walking it, although closing removes them from
// the list.
std::vector<std::shared_ptr<Connection>> Admission::All() const {
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.connection);
  return out;
}

}  // namespace netrpc::internal
