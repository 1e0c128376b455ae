#include "telemetry/agent/methods/collection.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/str_util.h"
#include "platform/base/thread_annotations.h"
#include "platform/env/local_time.h"
#include "platform/memory/allocator.h"
#include "telemetry/agent/methods/document_source.h"
#include "telemetry/agent/methods/reader.h"
#include "telemetry/agent/methods/spool_claim.h"
#include "telemetry/agent/methods/timestamp.h"

namespace agent {
namespace {

using base::StrCat;
using State = TakenFile::State;

// Room kept in the bound for the document's timestamp, which is taken
// once the files are read (about 70 bytes in practice).
constexpr size_t kTimestampRoom = 256;

// A collection that failed before it took a file.
void CountFailure(const telemetry::Context& ctx) {
  ctx.metrics->CollectionEnded(telemetry::Metrics::CollectionOutcome::kFailed, 0, 0, 0, 0,
                               ctx.env->Now());
}

// The data directory cannot be read: the call fails, no file is touched.
MethodOutcome FailedListing(const telemetry::Context& ctx, base::Status listed) {
  ctx.Log(StrCat("failed opening directory: ", ctx.paths.data_dir, ", err: ", listed.message()));
  ctx.Log("Error in reading the direcotry or no json file found");
  CountFailure(ctx);
  MethodOutcome out;
  out.call_error = std::move(listed);
  return out;
}

MethodOutcome NothingToCollect(const telemetry::Context& ctx) {
  ctx.Log("No telemetry file available");
  MethodOutcome out;
  out.reply.HttpRespCode = 200;
  return out;
}

// How the files of a settled collection ended.
struct Counts {
  size_t delivered = 0;
  size_t rejected = 0;
  size_t left = 0;
};

// The settling of collections under way, and whether the process is
// ending: then no settling begins. Lives as long as the process.
class SettlingGate {
 public:
  static SettlingGate& Get() {
    static SettlingGate* gate = new SettlingGate;
    return *gate;
  }
  bool Enter() {
    base::MutexLock l(&mu_);
    if (closed_) return false;
    ++under_way_;
    return true;
  }
  void Leave() {
    base::MutexLock l(&mu_);
    --under_way_;
    cv_.NotifyAll();
  }
  bool Close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    base::MutexLock l(&mu_);
    while (under_way_ > 0 && cv_.WaitUntil(l, deadline)) {
    }
    closed_ = true;
    return under_way_ == 0;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int under_way_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Whether `f` waits for the delivery: accepted or rejected.
bool Kept(const TakenFile& f) { return f.state == State::kAccepted || f.state == State::kRejected; }

// A taken file still staged that the reading never settled (it was cut
// short by an exception) goes back as if never taken.
void Unsettled(SpoolClaim& claim, TakenFile& f) {
  if (f.staged && f.state != State::kStranded) claim.GoBack(f);
}

// `removeJson`: once the reply is delivered, deletes the collection's
// accepted and rejected files, each only if it is still what was read; the
// others go back.
Counts removeJson(SpoolClaim& claim, std::vector<TakenFile>& files) {
  Counts counts;
  for (TakenFile& f : files) {
    if (!Kept(f)) {
      Unsettled(claim, f);
      continue;
    }
    const bool accepted = f.state == State::kAccepted;
    if (claim.Remove(f)) {
      ++(accepted ? counts.delivered : counts.rejected);
      continue;
    }
    ++counts.left;
    claim.GoBack(f);
  }
  return counts;
}

// An undelivered reply: every file the collection kept goes back.
Counts PutBackAll(SpoolClaim& claim, std::vector<TakenFile>& files) {
  Counts counts;
  for (TakenFile& f : files) {
    if (!Kept(f)) {
      Unsettled(claim, f);
      continue;
    }
    ++counts.left;
    claim.GoBack(f);
  }
  return counts;
}

// One collection from its listing until its reply is settled: delivered
// (its files go), not delivered, or dropped without either (they come
// back). Either way logs the summary line, counts the outcome and gives
// the collection's memory back.
class Collection {
 public:
  Collection(const telemetry::Context& ctx, std::unique_ptr<SpoolClaim> claim)
      : ctx_(ctx), claim_(std::move(claim)) {}
  ~Collection() { Settle(false); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  SpoolClaim& claim() { return *claim_; }
  std::vector<TakenFile>& files() { return files_; }

  // What the reading gave beside the document: the files it left for
  // later, and whether it took and looked at any file.
  void Read(const Consolidated& consolidated) {
    left_ = consolidated.left;
    took_any_ = consolidated.took_any;
  }
  bool took_any() const { return took_any_; }

  // The reply with a document of `bytes` is on its way: until now the
  // collection counts as failed.
  void Replying(size_t bytes) {
    document_bytes_ = bytes;
    failed_ = false;
  }

  void Settle(bool delivered) {
    if (settled_) return;
    settled_ = true;
    // The process is ending: the files stay where they are.
    if (!SettlingGate::Get().Enter()) return;
    struct Leave {
      ~Leave() { SettlingGate::Get().Leave(); }
    } leave;
    const bool any = took_any_ || !files_.empty();
    Counts counts = delivered ? removeJson(*claim_, files_) : PutBackAll(*claim_, files_);
    counts.left += left_;
    claim_->Finish();
    std::vector<TakenFile>().swap(files_);
    claim_.reset();
    memory::ReturnFreeMemory();
    if (!any) return;
    using Outcome = telemetry::Metrics::CollectionOutcome;
    const size_t bytes = delivered ? document_bytes_ : 0;
    ctx_.metrics->CollectionEnded(failed_     ? Outcome::kFailed
                                  : delivered ? Outcome::kDelivered
                                              : Outcome::kNotDelivered,
                                  counts.delivered, counts.rejected, counts.left, bytes,
                                  ctx_.env->Now());
    ctx_.Log(StrCat("Collection ", delivered ? "delivered" : "not delivered", ": ",
                    counts.delivered, " files delivered, ", counts.rejected, " rejected, ",
                    counts.left, " left for a later collection, ", bytes, " bytes"));
  }

 private:
  const telemetry::Context& ctx_;
  std::unique_ptr<SpoolClaim> claim_;
  std::vector<TakenFile> files_;
  size_t left_ = 0;
  bool took_any_ = false;
  size_t document_bytes_ = 0;
  bool failed_ = true;
  bool settled_ = false;
};

}  // namespace

base::Status readDir(const telemetry::Context& ctx, int spool, const PassedOver& passed_over,
                     std::chrono::system_clock::time_point now, size_t max_entries,
                     std::vector<TakenFile>* files, const std::function<bool()>& consume) {
  const std::string& dir = ctx.paths.data_dir;
  size_t examined = 0;
  size_t appended = 0;  // since `consume` last ran
  bool ended = false;   // by `consume`
  bool more = false;
  base::Status listed = ctx.env->ScanDirAt(spool, dir, [&](env::DirEntry& e) {
    if (e.is_dir()) return true;
    if (examined == max_entries) {
      more = true;
      return false;
    }
    ++examined;
    if (passed_over.MayHold(e.inode)) {
      base::Result<env::FileStamp> stamp = ctx.env->StatAt(spool, e.name, dir + e.name);
      if (stamp.ok() && passed_over.Matches(*stamp, now)) return true;
    }
    if (appended == kListPiece) {
      appended = 0;
      if (!consume()) {
        ended = true;
        return false;
      }
    }
    try {
      files->emplace_back().name = std::move(e.name);
    } catch (const std::bad_alloc&) {
      return false;  // what is listed goes; the rest waits
    }
    ++appended;
    return true;
  });
  if (listed.ok() && !ended && appended > 0) consume();
  if (more) {
    ctx.Log(StrCat("Collection limit of ", max_entries,
                   " directory entries looked at reached: the other files are left for the next "
                   "collection"));
  }
  return listed;
}

bool StopSettlingForExit(std::chrono::milliseconds limit) {
  return SettlingGate::Get().Close(limit);
}

Collector::Collector(const telemetry::Context& ctx, CollectionLimits limits)
    : ctx_(ctx),
      limits_(limits),
      folders_(std::make_shared<StagingFolders>()),
      work_(ctx.pool != nullptr ? ctx.pool->NewQueue(kParallelWork) : nullptr) {}

MethodOutcome Collector::Collect(const AgentState& state) {
  base::Result<std::unique_ptr<SpoolClaim>> claim = SpoolClaim::Open(ctx_, folders_);
  if (!claim.ok()) return FailedListing(ctx_, claim.status());
  const int spool = (*claim)->spool();
  auto collection = std::make_shared<Collection>(ctx_, std::move(*claim));
  const std::string guid = state.server_guid();
  ReadOptions options;
  options.max_document_bytes = limits_.max_document_bytes;
  options.frame_bytes = DocumentFrameBytes(guid, kTimestampRoom);
  options.max_files = limits_.max_files;
  options.parallel_check_bytes = limits_.parallel_check_bytes;
  options.now = ctx_.env->Now();
  options.pool = work_.get();
  options.passed_over = &passed_over_;
  // Files that were being written a minute ago are looked at again.
  passed_over_.being_written.Expire(options.now);
  Consolidated consolidated;
  {
    // List the data directory; take, read and check each file, and decide
    // its fate, a piece of the listing at a time.
    Consolidation consolidation(ctx_, collection->claim(), collection->files(), options);
    bool begun = false;
    base::Status listed = readDir(ctx_, spool, passed_over_, options.now, limits_.max_entries,
                                  &collection->files(), [&] {
                                    if (!begun) collection->claim().Begin();
                                    begun = true;
                                    return consolidation.consolidateJson();
                                  });
    if (!listed.ok()) return FailedListing(ctx_, std::move(listed));
    consolidated = consolidation.Finish();
  }
  collection->Read(consolidated);
  // No memory for even one file, or no GUID: every file stays.
  const bool no_memory = consolidated.out_of_memory && consolidated.elements.empty();
  if (!no_memory && !collection->took_any()) {
    collection->Settle(false);
    return NothingToCollect(ctx_);
  }
  if (no_memory || guid.empty()) {
    ctx_.Log("Error in processing json");
    collection->Settle(false);
    return InternalErrorOutcome();
  }

  // Reply: a small document is generated here, whole; a larger one streams
  // out as the connection sends it, generated on the pool.
  const std::string timestamp =
      FormatTimestamp(env::ToLocalTime(ctx_.env->Now()), ctx_.env->SinceStart());
  auto document = std::make_unique<Document>(guid, timestamp, std::move(consolidated.elements),
                                             std::move(consolidated.store));
  MethodOutcome out;
  out.reply.HttpRespCode = 200;
  collection->Replying(document->size());
  if (work_ == nullptr || document->size() < limits_.ahead_generation_bytes) {
    out.reply.JsonBytes = document->Whole();
  } else {
    const size_t ring = std::min(document->size(), DocumentSource::kRingBytes);
    out.document = DocumentSource::Make(std::move(document), work_, ring);
    if (out.document == nullptr) {
      ctx_.Log("Error in processing json");
      collection->Settle(false);
      return InternalErrorOutcome();
    }
  }
  // Settle: the files go once the reply is delivered (removeJson), or come
  // back.
  out.delivery = {[collection] { collection->Settle(true); },
                  [collection] { collection->Settle(false); }};
  return out;
}

}  // namespace agent
