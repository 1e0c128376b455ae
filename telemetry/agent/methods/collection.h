#ifndef TELEMETRY_AGENT_METHODS_COLLECTION_H_
#define TELEMETRY_AGENT_METHODS_COLLECTION_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/status.h"
#include "platform/env/local_time.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"

namespace agent {

// Lets one collection run at a time. Unlike a mutex it may be released by
// another thread than the one that acquired it: a collection holds it until
// its reply has been written (or has failed to be), which happens on the
// connection's thread.
class CollectionGate {
 public:
  void Acquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // GUARDED_BY(mu_)
};

// `GetTelemetryHandler`'s body (after the log re-open): lists the data
// directory, checks every file, builds the document and hands back the
// reply. The data files go only in `after_send`, once the reply has been
// written to the peer whole; a lost reply leaves them for the next
// collection. The gate is held until the outcome's actions are destroyed,
// run or not, so collections never overlap and no file is reported twice.
MethodOutcome CollectTelemetry(const telemetry::Context& ctx, const AgentState& state,
                                   CollectionGate& gate);

// The steps, exposed for tests and benchmarks.
base::Status readDir(const telemetry::Context& ctx, std::vector<std::string>* paths);
// Appends each accepted file's content, rewritten for the document, to
// *telemetry (the elements of the "Telemetry" array); returns how many.
size_t consolidateJson(const telemetry::Context& ctx, const std::vector<std::string>& paths,
                       std::string* telemetry, std::vector<std::string>* removable);
void removeJson(const telemetry::Context& ctx, const std::vector<std::string>& paths);

// The document's "Timestamp": "2006-01-02 15:04:05.5 -0700 MST m=+12.000000001".
std::string FormatTimestamp(const env::LocalTime& local, std::chrono::nanoseconds since_start);

// The whole document around the already rewritten array elements (none:
// "Telemetry" is null). `elements` is consumed to avoid a copy. Its first
// `head_room` bytes are no elements but room for the document's head, which
// goes there without moving the elements when it is just that long.
std::string BuildDocument(std::string_view guid, std::string_view timestamp, size_t count,
                          std::string&& elements, size_t head_room = 0);

}  // namespace agent

#endif  // TELEMETRY_AGENT_METHODS_COLLECTION_H_
