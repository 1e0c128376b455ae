#ifndef TOOLS_DELIVERY_H_
#define TOOLS_DELIVERY_H_

// Handing a collected document over: the agent deletes the collected files
// once it counts the collection delivered, so the document must be stored
// (or saved in a rescue file) before that happens, or the collection must
// be refused with a reset.
//
// The agent counts a collection delivered once this side's TCP stack has
// acknowledged the whole reply and then the connection closed in order, or
// its confirmation wait (telemetry::kDeliveryConfirmWait, 10 s) passed
// without a reset. The tool closes in order only after storing or saving
// the document, and every other end resets (RpcClient), so only the passing
// of that wait is left to guard against: a slow output (a reader such as a
// pager, a slow disk). Counted from the arrival of the reply's last byte,
// which comes just after the stack acknowledged it:
//   - rescue_after: the output does not have the document yet; it is saved
//     in a rescue file as well, and the output goes on being written;
//   - reset_after: neither holds it; the connection is reset, so the agent
//     keeps the files. Both go on all the same: a copy that arrives late is
//     kept and named.

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/common/timing.h"

namespace ctl {

class DocumentSink;
class RpcClient;

struct DeliveryTimes {
  std::chrono::milliseconds rescue_after{3000};
  std::chrono::milliseconds reset_after{8000};
};

// The reset must reach the agent within its wait with room to spare for a
// busy machine: the reply's last byte may be read a little after it was
// acknowledged, and the reset takes its time to arrive.
static_assert(DeliveryTimes{}.reset_after + std::chrono::seconds(2) <=
              telemetry::kDeliveryConfirmWait);

struct Delivery {
  std::string_view document;                       // lives until DeliverDocument() returns
  std::chrono::steady_clock::time_point received;  // when its last byte came
  DocumentSink* sink = nullptr;
  RpcClient* client = nullptr;  // its connection ends here, in order or reset
  // Where a rescue file may go, tried in order; each ends in "/".
  std::vector<std::string> rescue_dirs;
  DeliveryTimes times;
};

// Stores the document through the sink (with a line feed after it on a
// stream when it lacks one), saves it in a rescue file when the output
// fails or is slow, ends the connection, reports on `err` and gives the
// exit status: kExitSuccess (stored), kExitRescued (in the rescue file
// only) or kExitOutput (the connection was reset).
int DeliverDocument(const Delivery& delivery, std::ostream& err);

}  // namespace ctl

#endif  // TOOLS_DELIVERY_H_
