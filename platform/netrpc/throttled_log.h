#ifndef PLATFORM_NETRPC_THROTTLED_LOG_H_
#define PLATFORM_NETRPC_THROTTLED_LOG_H_

// Internal to platform/netrpc.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace netrpc::internal {

// Lines about one kind of event that may come in floods (refused
// connections, say): the first goes out at once, then at most one per
// interval, counting the events since. For the event loop thread; total()
// from any.
class ThrottledLog {
 public:
  // Where a line goes (handed to the pool: the loop writes no line); none
  // when empty.
  using Log = std::function<void(std::string line)>;
  // `more(n)` is the line for `n` events since the last line.
  ThrottledLog(asio::io_context& io, Log log, std::chrono::milliseconds interval,
               std::function<std::string(uint64_t n)> more);
  ThrottledLog(const ThrottledLog&) = delete;
  ThrottledLog& operator=(const ThrottledLog&) = delete;

  // An event; `line()` is its line, made only when it goes out.
  template <typename MakeLine>
  void Report(const MakeLine& line) {
    total_.fetch_add(1, std::memory_order_relaxed);
    if (log_ && !Counted()) log_(line());
  }
  // Events reported since the start, logged or not.
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  void Stop() { timer_.cancel(); }

 private:
  // Within the interval: counts the event (and has the count logged when
  // the interval ends) and returns true.
  bool Counted();
  void LogCount();

  const Log log_;
  const std::chrono::milliseconds interval_;
  const std::function<std::string(uint64_t n)> more_;
  asio::steady_timer timer_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point logged_at_;
  uint64_t unlogged_ = 0;
  std::atomic<uint64_t> total_{0};
};

}  // namespace netrpc::internal

#endif  // PLATFORM_NETRPC_THROTTLED_LOG_H_
