#ifndef TELEMETRY_AGENT_METHODS_COLLECTION_H_
#define TELEMETRY_AGENT_METHODS_COLLECTION_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/status.h"
#include "platform/env/local_time.h"
#include "telemetry/agent/manager/handler.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/shared/context.h"

namespace agent {

// Keeps collections that overlap from handing out the same data files. A
// collection claims the files it lists; the claim lasts until its reply has
// been written (the files are then deleted) or has failed to be (they stay
// for a later collection). Other collections skip claimed files instead of
// waiting: a peer that reads its reply slowly, or never, holds up nobody
// (a waiting collection would also hold a call thread, and the deletion
// that ends the claim needs one). Thread-safe.
class CollectionGate {
 public:
  // Lists the data directory (readDir) and claims the files listed that no
  // other collection holds; only those go into *paths. Fails as readDir.
  base::Status ListAndClaim(const telemetry::Context& ctx, std::vector<std::string>* paths);
  // Ends the claim on `paths`.
  void Release(const std::vector<std::string>& paths);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> claimed_;  // GUARDED_BY(mu_)
};

// `GetTelemetryHandler`'s body (after the log re-open): lists the data
// directory, checks every file, builds the document and hands back the
// reply. The data files go only in `after_send`, once the reply has been
// written to the peer whole; a lost reply leaves them for the next
// collection. The files stay claimed (see CollectionGate) until the
// outcome's actions are destroyed, run or not, so no file is reported twice.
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
