/*
 * Logs the first event at once, then uses a timer to fold those that follow within the interval
 * into one counted line.
 */
#include "platform/netrpc/throttled_log.h"

#include <utility>

namespace netrpc::internal {

ThrottledLog::ThrottledLog(asio::io_context& io, Log log, std::chrono::milliseconds interval,
                           std::function<std::string(uint64_t n)> more)
    : log_(std::move(log)), interval_(interval), more_(std::move(more)), timer_(io) {}

bool ThrottledLog::Counted() {
  const auto now = std::chrono::steady_clock::now();
  if (logged_ && now - logged_at_ < interval_) {
    // Counted now, reported when the interval ends.
    if (unlogged_++ == 0) {
      // Only the first held-back event arms the timer. With a 1000 ms interval, events at 0, 200
      // and 700 ms give a line at 0 and more_(2) at about 1000.
      timer_.expires_at(logged_at_ + interval_);
      timer_.async_wait([this](const std::error_code& ec) {
        if (!ec) LogCount();
      });
    }
    return true;
  }
  logged_ = true;
  logged_at_ = now;
  return false;
}

void ThrottledLog::LogCount() {
  if (unlogged_ == 0) return;
  const uint64_t n = std::exchange(unlogged_, 0);
  logged_at_ = std::chrono::steady_clock::now();
  log_(more_(n));
}

}  // namespace netrpc::internal
