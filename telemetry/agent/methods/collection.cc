#include "telemetry/agent/methods/collection.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "platform/base/str_util.h"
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

// A file of the collection that is not deleted is settled back in the
// spool, or stranded in staging when it cannot be put back.
void SettleBack(SpoolClaim& claim, TakenFile& f) {
  f.state = f.staged && !claim.PutBack(f) ? State::kStranded : State::kBack;
}

// `removeJson`: once the reply is delivered, deletes the collection's
// accepted and rejected files, each only if it is still what was read.
Counts removeJson(SpoolClaim& claim, std::vector<TakenFile>& files) {
  Counts counts;
  for (TakenFile& f : files) {
    switch (f.state) {
      case State::kAccepted:
      case State::kRejected:
        if (claim.Remove(f)) {
          ++(f.state == State::kAccepted ? counts.delivered : counts.rejected);
          f.state = State::kDeleted;
          break;
        }
        ++counts.left;
        SettleBack(claim, f);
        break;
      case State::kLeft:
        ++counts.left;
        SettleBack(claim, f);
        break;
      case State::kTaken: SettleBack(claim, f); break;  // never reached
      default: break;
    }
  }
  return counts;
}

// An undelivered reply: every file the collection took goes back.
Counts PutBackAll(SpoolClaim& claim, std::vector<TakenFile>& files) {
  Counts counts;
  for (TakenFile& f : files) {
    switch (f.state) {
      case State::kAccepted:
      case State::kRejected:
      case State::kLeft:
        ++counts.left;
        SettleBack(claim, f);
        break;
      case State::kTaken: SettleBack(claim, f); break;
      default: break;
    }
  }
  return counts;
}

// One collection from its listing until its reply is settled: delivered
// (its files go), not delivered, or dropped without either (they come
// back). Either way logs the summary line, counts the outcome and gives
// the collection's memory back.
class Collection {
 public:
  Collection(const telemetry::Context& ctx, std::unique_ptr<SpoolClaim> claim,
             std::vector<TakenFile> files)
      : ctx_(ctx), claim_(std::move(claim)), files_(std::move(files)) {}
  ~Collection() { Settle(false); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  SpoolClaim& claim() { return *claim_; }
  std::vector<TakenFile>& files() { return files_; }

  // Whether the collection took any file and looked at it.
  bool TookAny() const {
    return std::any_of(files_.begin(), files_.end(), [](const TakenFile& f) {
      return f.state != State::kListed && f.state != State::kGone;
    });
  }

  // The reply with a document of `bytes` is on its way: until now the
  // collection counts as failed.
  void Replying(size_t bytes) {
    document_bytes_ = bytes;
    failed_ = false;
  }

  void Settle(bool delivered) {
    if (settled_) return;
    settled_ = true;
    const bool any = TookAny();
    const Counts counts = delivered ? removeJson(*claim_, files_) : PutBackAll(*claim_, files_);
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
  size_t document_bytes_ = 0;
  bool failed_ = true;
  bool settled_ = false;
};

}  // namespace

base::Status readDir(const telemetry::Context& ctx, int spool, const OversizedFiles& oversized,
                     size_t max_files, std::vector<TakenFile>* files) {
  const std::string& dir = ctx.paths.data_dir;
  const std::vector<ino_t> known = oversized.Inodes();
  bool more = false;
  base::Status listed = ctx.env->ScanDirAt(spool, dir, [&](env::DirEntry& e) {
    if (e.is_dir()) return true;
    if (std::binary_search(known.begin(), known.end(), e.inode)) {
      base::Result<env::FileStamp> now = ctx.env->StatAt(spool, e.name, dir + e.name);
      if (now.ok() && oversized.Matches(*now)) return true;
    }
    if (files->size() == max_files) {
      more = true;
      return false;
    }
    try {
      files->emplace_back().name = std::move(e.name);
    } catch (const std::bad_alloc&) {
      return false;  // what is listed goes; the rest waits
    }
    return true;
  });
  if (more) {
    ctx.Log(StrCat("Collection limit of ", max_files,
                   " files reached: the other files are left for the next collection"));
  }
  return listed;
}

Collector::Collector(const telemetry::Context& ctx, CollectionLimits limits)
    : ctx_(ctx),
      limits_(limits),
      folders_(std::make_shared<StagingFolders>()),
      work_(ctx.pool != nullptr ? ctx.pool->NewQueue(kParallelWork) : nullptr) {}

MethodOutcome Collector::Collect(const AgentState& state) {
  // List the data directory.
  std::vector<TakenFile> files;
  base::Result<std::unique_ptr<SpoolClaim>> claim = SpoolClaim::Open(ctx_, folders_);
  base::Status listed =
      claim.ok() ? readDir(ctx_, (*claim)->spool(), oversized_, limits_.max_files, &files)
                 : claim.status();
  if (!listed.ok()) {
    ctx_.Log(
        StrCat("failed opening directory: ", ctx_.paths.data_dir, ", err: ", listed.message()));
    ctx_.Log("Error in reading the direcotry or no json file found");
    CountFailure(ctx_);
    MethodOutcome out;
    out.call_error = std::move(listed);
    return out;
  }
  if (files.empty()) return NothingToCollect(ctx_);

  // Take, read and check each file, and decide its fate.
  (*claim)->Begin();
  auto collection = std::make_shared<Collection>(ctx_, std::move(*claim), std::move(files));
  const std::string guid = state.server_guid();
  ReadOptions options;
  options.max_document_bytes = limits_.max_document_bytes;
  options.frame_bytes = DocumentFrameBytes(guid, kTimestampRoom);
  options.parallel_check_bytes = limits_.parallel_check_bytes;
  options.now = ctx_.env->Now();
  options.pool = work_.get();
  options.oversized = &oversized_;
  Consolidated consolidated =
      consolidateJson(ctx_, collection->claim(), collection->files(), options);
  // No memory for even one file, or no GUID: every file stays.
  const bool no_memory = consolidated.out_of_memory && consolidated.elements.empty();
  if (!no_memory && !collection->TookAny()) {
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
