/*
 * Feeds the monitor scripted socket states and times computed from one start point, so the table
 * covers seconds of waiting without a real socket or any sleeping. Settle() plays one reply
 * through its looks and turns each verdict into a word for the table to compare.
 */
#include "platform/netrpc/delivery_monitor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace netrpc::internal {
namespace {

using namespace std::chrono_literals;
using Clock = DeliveryMonitor::Clock;

constexpr auto kConfirmWait = 1000ms;
constexpr auto kProgressLimit = 5000ms;

// One look at the socket: when (ms after the reply was written), bytes not
// acknowledged, a FIN seen, a reset.
struct Look {
  int at_ms;
  uint64_t unacked;
  bool fin = false;
  bool reset = false;
};

// A reply of 100 bytes, written whole, followed by `looks`; returns what
// each look decided: "" (nothing yet), "delivered", "reset" or "stalled".
std::vector<std::string> Settle(const std::vector<Look>& looks) {
  // Never run: the monitor's timer needs it, but nothing here arms that timer.
  asio::io_context io;
  DeliveryMonitor monitor(io, kConfirmWait, kProgressLimit);
  const Clock::time_point start = Clock::now();
  // The end of input stays unread here, so a close reaches the monitor only through a look's
  // `fin`.
  const StreamCounts counts{100, false, false};
  std::vector<base::DeliveryActions> none;
  // The look before the write: the peer has not closed its side.
  monitor.WriteStarted(start);
  monitor.Check(SocketState{}, StreamCounts{}, start, &none);
  monitor.Add(base::DeliveryActions{[] {}, [] {}}, 100);
  std::vector<std::string> out;
  for (const Look& l : looks) {
    std::vector<base::DeliveryActions> delivered;
    const DeliveryMonitor::Verdict v =
        monitor.Check(SocketState{l.reset, l.unacked, l.fin}, counts,
                      start + std::chrono::milliseconds(l.at_ms), &delivered);
    // A size of 1 shows that the reply was still waiting and had not been settled as delivered.
    if (v == DeliveryMonitor::Verdict::kReset) {
      out.push_back(monitor.TakeAll().size() == 1 ? "reset" : "reset, nothing waiting");
    } else if (v == DeliveryMonitor::Verdict::kStalled) {
      out.push_back(monitor.TakeAll().size() == 1 ? "stalled" : "stalled, nothing waiting");
    } else {
      out.push_back(delivered.empty() ? "" : "delivered");
    }
    if (out.back() != "") break;
  }
  return out;
}

// The times sit on either side of the limits. With the FIN seen at 1 ms and the acknowledgement at
// 2 ms, the close does not count: 1001 is only 999 ms after the acknowledgement, and 1002
// completes the 1000. In the stalled case, 40 bytes unacknowledged means 60 acknowledged at 1 ms,
// which is the last progress, so 5000 is 4999 ms later and 5001 reaches the limit.
TEST(DeliveryMonitorTest, SettlesByWhatTheTransportSays) {
  struct Case {
    const char* name;
    std::vector<Look> looks;
    std::vector<std::string> want;
  } cases[] = {
      {"acknowledged, then closed in order",
       {{1, 100}, {2, 0}, {3, 0, true}},
       {"", "", "delivered"}},
      {"acknowledged and closed at one look (the FIN carried the acknowledgement)",
       {{1, 100}, {2, 0, true}},
       {"", "delivered"}},
      {"closed in order before the acknowledgement: only the wait confirms",
       {{1, 60, true}, {2, 0, true}, {1001, 0, true}, {1002, 0, true}},
       {"", "", "", "delivered"}},
      {"acknowledged, then nothing for the wait",
       {{1, 0}, {999, 0}, {1001, 0}},
       {"", "", "delivered"}},
      {"reset after the acknowledgement", {{1, 0}, {500, 0, false, true}}, {"", "reset"}},
      {"half-closed, then reset",
       {{1, 60, true}, {2, 0, true}, {500, 0, true, true}},
       {"", "", "reset"}},
      {"never acknowledged: no wait confirms it, the progress limit ends it",
       {{1, 40}, {2000, 40}, {5000, 40}, {5001, 40}},
       {"", "", "", "stalled"}},
      {"acknowledged slowly: each step is progress",
       {{1, 90}, {4000, 60}, {8000, 30}, {9000, 0}, {9001, 0, true}},
       {"", "", "", "", "delivered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Settle(c.looks), c.want);
  }
}

}  // namespace
}  // namespace netrpc::internal
