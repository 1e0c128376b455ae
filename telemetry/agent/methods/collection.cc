#include "telemetry/agent/methods/collection.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/str_util.h"
#include "platform/base/thread_annotations.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"
#include "telemetry/agent/methods/spool.h"
#include "telemetry/common/timing.h"

namespace agent {
namespace {

using base::StrCat;

constexpr std::string_view kFirstElementOpen = "        {\n            \"ServiceTelemetryInfo\": ";
constexpr std::string_view kNextElementOpen =
    ",\n        {\n            \"ServiceTelemetryInfo\": ";
constexpr std::string_view kElementClose = "\n        }";
constexpr std::string_view kTail = "\n    ]\n}";
constexpr int kEmbeddedDepth = 3;  // document > "Telemetry" array > element > content
// Room kept for the document's head in the limit, beyond the GUID: the
// member names, and a timestamp (about 70 bytes in practice).
constexpr size_t kHeadRoom = 256;
// ContentStore: contents from this size on go into regions of at least
// kRegionBytes, in whole huge pages.
constexpr size_t kRegionMinimum = 64 * 1024;
constexpr size_t kRegionBytes = size_t{64} << 20;
constexpr size_t kHugePageBytes = size_t{2} << 20;
// From this many listed files on, they are taken on a thread of their own.
constexpr size_t kThreadedTakeMinimum = 64;

// The data-file format check, `TelemetryInfoFormat`, values not kept; it
// measures the content's rewrite in the same pass.
base::Status CheckTelemetryInfoFormat(std::string_view content, size_t* indented_size) {
  static const json::Field kFields[] = {json::Field::String("UMXService", nullptr),
                                        json::Field::Int64("timestamp", nullptr)};
  static const json::Record kFormat{"main.TelemetryInfoFormat", kFields};
  return json::ReadRecordMeasured(content, kFormat, kEmbeddedDepth, indented_size);
}

std::string UnmarshalError(const std::string& path, std::string_view error) {
  return StrCat("Error while unmarshal the json, file : ", path,
                " is not json or format is not as per telemetry, err : ", error);
}

// The document up to its first element, or the whole document when
// "Telemetry" is null (count 0).
std::string DocumentHead(std::string_view guid, std::string_view timestamp, size_t count) {
  std::string head = "{\n    \"ServerGUID\": ";
  json::AppendQuoted(&head, guid);
  head += ",\n    \"Timestamp\": ";
  json::AppendQuoted(&head, timestamp);
  head += count == 0 ? ",\n    \"Telemetry\": null\n}" : ",\n    \"Telemetry\": [\n";
  return head;
}

// Was the file last modified within kFreshFileAge of `now` (either side, for
// clocks a little apart)?
bool Fresh(const env::FileStamp& stamp, std::chrono::system_clock::time_point now) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.modified.tv_sec) +
          std::chrono::nanoseconds(stamp.modified.tv_nsec)));
  const auto age = now - modified;
  return age < telemetry::kFreshFileAge && age > -telemetry::kFreshFileAge;
}

// A collection that failed before it took a file.
void CountFailure(const telemetry::Context& ctx) {
  ctx.metrics->CollectionEnded(telemetry::Metrics::CollectionOutcome::kFailed, 0, 0, 0, 0,
                               ctx.env->Now());
}

// One collection's taken files from the call until its reply is settled:
// delivered (the files go), not delivered (they come back), or dropped
// without either (they come back too). Each way logs the summary line.
class Collection {
 public:
  Collection(const telemetry::Context& ctx, std::unique_ptr<SpoolClaim> claim)
      : ctx_(ctx), claim_(std::move(claim)) {}
  ~Collection() { Settle(false); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  SpoolClaim& claim() { return *claim_; }

  // Records the file `name`, taken into staging (SpoolClaim::TakeFile), as
  // this collection's; gives its index.
  size_t Adopt(std::string name) {
    entries_.push_back(Entry{std::move(name), env::FileStamp(), Fate::kTaken});
    return entries_.size() - 1;
  }
  bool any() const { return !entries_.empty(); }

  // The taken file `i` goes into the document (accepted) or is rejected;
  // either is deleted once the reply is delivered, if still as `read`.
  void Accept(size_t i, const env::FileStamp& read) { Decide(i, read, Fate::kAccepted); }
  void Reject(size_t i, const env::FileStamp& read) { Decide(i, read, Fate::kRejected); }
  // The taken file `i` goes back into the spool now, for a later collection.
  void Back(size_t i) {
    if (entries_[i].fate == Fate::kBack) return;
    claim_->PutBack(entries_[i].name);
    entries_[i].fate = Fate::kBack;
  }
  // The files from `i` on, the latest recorded, go back now as if never
  // taken: they were not looked at (the collection stopped before them).
  void ReturnFrom(size_t i) {
    for (size_t j = i; j < entries_.size(); ++j) Back(j);
    if (i < entries_.size())
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.end());
  }
  // The call fails: every taken file goes back when the collection settles.
  void Fail() { failed_ = true; }
  void SetDocumentBytes(size_t n) { document_bytes_ = n; }

  // Deletes the accepted and rejected files (delivered) or puts them back,
  // logs the summary, removes the staging folder. Once.
  void Settle(bool delivered) {
    if (settled_) return;
    settled_ = true;
    const bool any = !entries_.empty();
    size_t sent = 0;
    size_t rejected = 0;
    size_t left = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      const bool kept = e.fate == Fate::kAccepted || e.fate == Fate::kRejected;
      if (delivered && kept && claim_->Remove(e.name, e.read) == SpoolClaim::Removal::kRemoved) {
        ++(e.fate == Fate::kAccepted ? sent : rejected);
        continue;
      }
      if (e.fate != Fate::kBack && !(delivered && kept)) claim_->PutBack(e.name);
      ++left;
    }
    entries_.clear();
    claim_->Finish();
    if (!any) return;
    using Outcome = telemetry::Metrics::CollectionOutcome;
    ctx_.metrics->CollectionEnded(failed_     ? Outcome::kFailed
                                  : delivered ? Outcome::kDelivered
                                              : Outcome::kNotDelivered,
                                  sent, rejected, left, delivered ? document_bytes_ : 0,
                                  ctx_.env->Now());
    ctx_.Log(StrCat("Collection ", delivered ? "delivered" : "not delivered", ": ", sent,
                    " files delivered, ", rejected, " rejected, ", left,
                    " left for a later collection, ", delivered ? document_bytes_ : 0, " bytes"));
  }

 private:
  enum class Fate { kTaken, kAccepted, kRejected, kBack };
  struct Entry {
    std::string name;
    env::FileStamp read;
    Fate fate;
  };
  void Decide(size_t i, const env::FileStamp& read, Fate fate) {
    entries_[i].read = read;
    entries_[i].fate = fate;
  }

  const telemetry::Context& ctx_;
  std::unique_ptr<SpoolClaim> claim_;
  std::vector<Entry> entries_;
  size_t document_bytes_ = 0;
  bool failed_ = false;
  bool settled_ = false;
};

// Takes the listed files into staging in their order. From
// kThreadedTakeMinimum files on, a thread of its own renames them while the
// call reads the ones already taken (a rename costs about what reading a
// small file does); with fewer, or when no thread can be started, each is
// taken when it is asked for. Every taken file is handed over (HandOver);
// one that never is (the collection stopped early, or failed) is put back
// into the spool when the taker goes.
class Taker {
 public:
  Taker(SpoolClaim& claim, const std::vector<std::string>& names)
      : claim_(claim), names_(names), state_(names.size(), State::kPending) {
    if (names.size() < kThreadedTakeMinimum) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
      // Taken one by one on the call's thread instead.
    }
  }
  ~Taker() {
    Stop();
    for (size_t i = 0; i < names_.size(); ++i) {
      if (state_[i] != State::kTaken) continue;
      try {
        claim_.PutBack(names_[i]);
      } catch (const std::exception&) {
        // No memory even for that: it waits in staging, which the next
        // start empties into the spool.
      }
    }
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;

  // Whether the file `i` was taken (false: it is gone, or could not be
  // moved); waits for the thread. A taken file stays the taker's until
  // HandOver(i).
  bool Taken(size_t i) {
    if (thread_.joinable()) {
      base::MutexLock l(&mu_);
      while (done_ <= i) progress_.Wait(l);
    } else if (state_[i] == State::kPending) {
      state_[i] = TakeOne(i);
    }
    return state_[i] == State::kTaken;
  }
  // The caller has recorded the taken file `i` as its own.
  void HandOver(size_t i) { state_[i] = State::kHandedOver; }

  // Takes no further file: the ones not taken yet stay in the spool. Those
  // already taken are still handed over by Taken().
  void Stop() {
    if (thread_.joinable()) {
      {
        base::MutexLock l(&mu_);
        stop_ = true;
      }
      thread_.join();
    }
    for (State& st : state_) {
      if (st == State::kPending) st = State::kNotTaken;
    }
  }

 private:
  enum class State : uint8_t { kPending, kTaken, kNotTaken, kHandedOver };

  State TakeOne(size_t i) {
    return claim_.TakeFile(names_[i]) == SpoolClaim::Take::kTaken ? State::kTaken
                                                                  : State::kNotTaken;
  }

  void Run() {
    for (size_t i = 0; i < names_.size(); ++i) {
      {
        base::MutexLock l(&mu_);
        if (stop_) return;
      }
      // Written before the count that publishes it, and read only after.
      state_[i] = TakeOne(i);
      base::MutexLock l(&mu_);
      done_ = i + 1;
      progress_.NotifyOne();
    }
  }

  SpoolClaim& claim_;
  const std::vector<std::string>& names_;
  // Entry i belongs to the thread until done_ > i, then to the caller.
  std::vector<State> state_;
  base::Mutex mu_;
  base::CondVar progress_;
  size_t done_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// What consolidating the taken files gave.
struct Consolidated {
  std::vector<DocumentSource::Element> elements;
  std::unique_ptr<ContentStore> store = std::make_unique<ContentStore>();
  bool out_of_memory = false;
};

// Files are read and checked in batches of at most this many (each holds
// a descriptor until it is read).
constexpr size_t kBatchFiles = 64;

// One taken file of a batch: what was found when it was opened, and once
// read and checked, what that gave. Its effects (log lines, its fate) are
// applied in file order after the whole batch is checked, so that they are
// those of a plain loop over the files whichever thread checked which.
struct Pending {
  enum class Kind {
    kUnreadable,   // not opened: it stays (message)
    kBecameDir,    // a directory now: it stays
    kNotRegular,   // a link, FIFO, ...: rejected (message, stamp)
    kTooLarge,     // its size alone is over the limit: rejected
    kLimit,        // the contents held reach the limit: it and the rest stay
    kOutOfMemory,  // no room to hold it: it and the rest stay
    kRead,         // read and checked (outcome)
  };
  enum class Outcome { kValid, kReadFailed, kCheckFailed, kOutOfMemory };
  static constexpr size_t kNoEntry = static_cast<size_t>(-1);

  Kind kind = Kind::kOutOfMemory;
  size_t name_index = 0;
  size_t entry = kNoEntry;  // in the Collection, once adopted
  std::string path;
  env::FileStamp stamp;
  std::string message;
  env::OpenedFile file;
  char* raw = nullptr;
  size_t size = 0;
  Outcome outcome = Outcome::kOutOfMemory;
  std::string_view content;
  size_t indented = 0;
};

// Reads the opened file into its room and checks it (any thread).
void ReadAndCheck(const telemetry::Context& ctx, Pending& f) {
  try {
    // Only what was there at open: a file that grows meanwhile differs
    // from what was read, so it stays and is read again next time.
    base::Result<size_t> n = ctx.env->ReadUpTo(f.file.fd.get(), f.raw, f.size, f.path);
    f.file.fd.Reset();
    if (!n.ok()) {
      f.outcome = Pending::Outcome::kReadFailed;
      f.message = n.status().message();
      return;
    }
    f.content = std::string_view(f.raw, *n);
    base::Status check = CheckTelemetryInfoFormat(f.content, &f.indented);
    if (!check.ok()) {
      f.outcome = Pending::Outcome::kCheckFailed;
      f.message = check.message();
      return;
    }
    f.outcome = Pending::Outcome::kValid;
  } catch (const std::bad_alloc&) {
    f.file.fd.Reset();
    f.outcome = Pending::Outcome::kOutOfMemory;
  }
}

// Reads and checks the batch's opened files. With `helper`, a second
// thread takes files too (each file whole), so that two cores share the
// reading, the kernel's zeroing of the room and the check while the peer
// waits for the reply's length.
void ReadAndCheckAll(const telemetry::Context& ctx, std::vector<Pending>& batch, bool helper) {
  std::atomic<size_t> cursor{0};
  auto work = [&] {
    for (;;) {
      const size_t k = cursor.fetch_add(1, std::memory_order_relaxed);
      if (k >= batch.size()) return;
      if (batch[k].kind == Pending::Kind::kRead) ReadAndCheck(ctx, batch[k]);
    }
  };
  std::thread thread;
  if (helper) {
    try {
      thread = std::thread(work);
    } catch (const std::exception&) {
      // All on the call's thread instead.
    }
  }
  work();
  if (thread.joinable()) thread.join();
}

// Reads, checks and measures each taken file in order (`consolidateJson`),
// within the limit, and decides in `c` what becomes of each. The document's
// head is not known yet: `head_bytes` is room kept for it.
Consolidated ConsolidateTaken(const telemetry::Context& ctx, Collection& c,
                              const std::vector<std::string>& names, size_t head_bytes,
                              const CollectionLimits& limits) {
  Consolidated out;
  // A line per file: written together, each with its own time, before the
  // reply goes out.
  logging::Logger::Batch log_lines(*ctx.log);
  SpoolClaim& claim = c.claim();
  Taker taker(claim, names);
  const size_t max = limits.max_document_bytes;
  size_t document = head_bytes + kTail.size();
  size_t raw_held = 0;
  const auto now = ctx.env->Now();

  // A rejected file is deleted with the others, unless it was modified so
  // recently that it may still be being written.
  auto reject = [&](const Pending& f) {
    if (f.stamp.is_regular() && Fresh(f.stamp, now)) {
      ctx.Log(StrCat("Telemetry file ", f.path,
                     " was modified within the last minute: left for a later collection"));
      c.Back(f.entry);
    } else {
      c.Reject(f.entry, f.stamp);
    }
  };
  auto limit_line = [&](size_t name_index) {
    ctx.Log(StrCat("Collection limit of ", max, " bytes reached: ", names.size() - name_index,
                   " files left for the next collection"));
  };

  std::vector<Pending> batch;
  batch.reserve(kBatchFiles);
  // A file opened for a batch that had no certain room for it: the first
  // of the next batch, once the files before it are decided.
  std::optional<Pending> carried;
  size_t next = 0;
  bool stop = false;
  while (!stop && (carried || next < names.size())) {
    batch.clear();
    size_t batch_raw = 0;
    size_t batch_reads = 0;
    // Takes and opens files and makes room for them, until the batch is
    // full or the room they would take needs the verdicts of the batch.
    while (batch.size() < kBatchFiles) {
      Pending f;
      if (carried) {
        f = std::move(*carried);
        carried.reset();
      } else {
        if (next >= names.size()) break;
        const size_t n = next++;
        if (!taker.Taken(n)) continue;  // gone meanwhile, or not movable (logged)
        f.name_index = n;
      }
      const std::string& name = names[f.name_index];
      bool full = false;
      try {
        if (f.entry == Pending::kNoEntry) {
          f.path = claim.SpoolPath(name);
          f.entry = c.Adopt(name);
          taker.HandOver(f.name_index);
          base::Result<env::OpenedFile> file = claim.Open(name);
          if (!file.ok()) {
            f.message = file.status().message();
            if (file.status().code() != base::Status::Code::kNotRegularFile) {
              // A data file the agent cannot read stays for a later
              // collection rather than being deleted unread.
              f.kind = Pending::Kind::kUnreadable;
            } else if (base::Result<env::FileStamp> stamp = claim.Stat(name);
                       stamp.ok() && stamp->is_dir()) {
              // It became a directory after the listing: not a file to take.
              f.kind = Pending::Kind::kBecameDir;
            } else {
              // A link, FIFO, socket or device is no data file: rejected
              // and removed as an entry of the spool (a link's target is
              // never touched).
              f.kind = Pending::Kind::kNotRegular;
              f.stamp = stamp.ok() ? *stamp : env::FileStamp();
            }
            batch.push_back(std::move(f));
            continue;
          }
          f.stamp = file->stamp;
          f.size = static_cast<size_t>(f.stamp.size);
          f.file = std::move(*file);
          if (f.size > max) {
            f.file.fd.Reset();
            f.kind = Pending::Kind::kTooLarge;
            batch.push_back(std::move(f));
            continue;
          }
        }
        // The files of this batch not decided yet count as kept; when that
        // leaves no room, the file waits for their verdicts.
        if ((!out.elements.empty() || batch_reads > 0) && raw_held + batch_raw + f.size > max) {
          if (batch_reads > 0) {
            carried = std::move(f);
          } else {
            f.file.fd.Reset();
            f.kind = Pending::Kind::kLimit;
            batch.push_back(std::move(f));
          }
          break;
        }
        // Not initialised: the read writes it once.
        f.raw = out.store->Allocate(f.size);
        f.kind = Pending::Kind::kRead;
        batch_raw += f.size;
        ++batch_reads;
      } catch (const std::bad_alloc&) {
        f.file.fd.Reset();
        f.kind = Pending::Kind::kOutOfMemory;
        full = true;
      }
      batch.push_back(std::move(f));
      if (full) break;
    }

    ReadAndCheckAll(ctx, batch, batch_raw >= limits.parallel_check_bytes && batch_reads > 1);

    // The verdicts, in file order.
    for (size_t k = 0; k < batch.size() && !stop; ++k) {
      Pending& f = batch[k];
      // Leaves this file and the ones after it in the spool: those not
      // taken yet are not taken any more, and the taker puts back the ones
      // it took.
      auto leave_rest = [&] {
        stop = true;
        if (f.kind == Pending::Kind::kRead) out.store->Release(f.raw, f.size);
        if (f.entry != Pending::kNoEntry) c.Back(f.entry);
        // The batch's files after it were taken ahead of their turn: they
        // go back as files this collection never reached.
        size_t first_unreached = Pending::kNoEntry;
        for (size_t j = k + 1; j < batch.size(); ++j) {
          Pending& g = batch[j];
          if (g.kind == Pending::Kind::kRead) out.store->Release(g.raw, g.size);
          first_unreached = std::min(first_unreached, g.entry);
        }
        if (carried) first_unreached = std::min(first_unreached, carried->entry);
        carried.reset();
        if (first_unreached != Pending::kNoEntry) c.ReturnFrom(first_unreached);
        taker.Stop();
      };
      try {
        ctx.Log(StrCat("Json file ", f.path));
        switch (f.kind) {
          case Pending::Kind::kUnreadable:
            ctx.Log(UnmarshalError(f.path, f.message));
            c.Back(f.entry);
            break;
          case Pending::Kind::kBecameDir: c.Back(f.entry); break;
          case Pending::Kind::kNotRegular:
            ctx.Log(UnmarshalError(f.path, f.message));
            reject(f);
            break;
          case Pending::Kind::kTooLarge:
            ctx.Log(StrCat("Telemetry file ", f.path, " of ", f.size,
                           " bytes is larger than a collection may send (", max,
                           " bytes): rejected"));
            reject(f);
            break;
          case Pending::Kind::kLimit:
            limit_line(f.name_index);
            leave_rest();
            break;
          case Pending::Kind::kOutOfMemory: throw std::bad_alloc();
          case Pending::Kind::kRead:
            switch (f.outcome) {
              case Pending::Outcome::kOutOfMemory: throw std::bad_alloc();
              case Pending::Outcome::kReadFailed:
                out.store->Release(f.raw, f.size);
                f.kind = Pending::Kind::kUnreadable;
                ctx.Log(UnmarshalError(f.path, f.message));
                c.Back(f.entry);
                break;
              case Pending::Outcome::kCheckFailed:
                out.store->Release(f.raw, f.size);
                f.kind = Pending::Kind::kUnreadable;
                ctx.Log(UnmarshalError(f.path, f.message));
                reject(f);
                break;
              case Pending::Outcome::kValid: {
                const size_t element =
                    (out.elements.empty() ? kFirstElementOpen.size() : kNextElementOpen.size()) +
                    f.indented + kElementClose.size();
                if (document + element > max) {
                  if (out.elements.empty()) {
                    out.store->Release(f.raw, f.size);
                    f.kind = Pending::Kind::kUnreadable;
                    ctx.Log(StrCat("Telemetry file ", f.path, " makes a document of ",
                                   document + element, " bytes, more than a collection may send (",
                                   max, " bytes): rejected"));
                    reject(f);
                    break;
                  }
                  limit_line(f.name_index);
                  leave_rest();
                  break;
                }
                out.elements.push_back(DocumentSource::Element{f.content, f.indented});
                c.Accept(f.entry, f.stamp);
                document += element;
                raw_held += f.size;
                break;
              }
            }
            break;
        }
      } catch (const std::bad_alloc&) {
        // No memory to hold this file: it and the rest wait for a later
        // collection; what was taken already goes out.
        out.out_of_memory = true;
        ctx.Log(StrCat("Not enough memory to collect ", f.path, ": it and ",
                       names.size() - f.name_index - 1, " more files left for a later collection"));
        leave_rest();
      }
    }
  }
  return out;
}

}  // namespace

base::Status readDir(const telemetry::Context& ctx, std::vector<std::string>* paths) {
  const std::string& dir = ctx.paths.data_dir;
  base::Result<std::vector<env::DirEntry>> entries = ctx.env->ListDir(dir);
  if (!entries.ok()) {
    ctx.Log(StrCat("failed opening directory: ", dir, ", err: ", entries.status().message()));
    return entries.status();
  }
  for (const env::DirEntry& e : *entries) {
    if (!e.is_dir) paths->push_back(dir + e.name);
  }
  return base::Status::Ok();
}

std::string FormatTimestamp(const env::LocalTime& t, std::chrono::nanoseconds since_start) {
  char buf[160];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanosecond != 0) {
    snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = t.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  std::string offset(buf);
  out += ' ';
  out += offset;
  out += ' ';
  out += t.zone.empty() ? offset : t.zone;
  long long ns = since_start.count();
  char msign = ns < 0 ? '-' : '+';
  if (ns < 0) ns = -ns;
  snprintf(buf, sizeof buf, " m=%c%lld.%09lld", msign, ns / 1000000000, ns % 1000000000);
  out += buf;
  return out;
}

ContentStore::~ContentStore() {
  for (const Region& r : regions_) ::munmap(r.base, r.size);
}

char* ContentStore::Allocate(size_t size) {
  if (size < kRegionMinimum) {
    small_.emplace_back(new char[size > 0 ? size : 1]);
    return small_.back().get();
  }
  if (regions_.empty() || regions_.back().size - regions_.back().used < size) {
    // Whole huge pages, aligned to them: a region the kernel can back with
    // huge pages only where it is aligned.
    const size_t bytes =
        (std::max(size, kRegionBytes) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    void* mapped = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const uintptr_t end = start + bytes + kHugePageBytes;
    if (end > aligned + bytes)
      ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    // Only advice: where the kernel has no huge pages to give, nothing
    // changes.
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    regions_.push_back(Region{reinterpret_cast<char*>(aligned), bytes, 0});
  }
  Region& r = regions_.back();
  char* at = r.base + r.used;
  r.used += size;
  return at;
}

void ContentStore::ReleaseLast(char* at, size_t size) {
  if (size < kRegionMinimum) {
    if (!small_.empty() && small_.back().get() == at) small_.pop_back();
    return;
  }
  if (regions_.empty()) return;
  Region& r = regions_.back();
  if (at + size != r.base + r.used) return;
  r.used -= size;
  if (r.used == 0) {
    ::munmap(r.base, r.size);
    regions_.pop_back();
  }
}

void ContentStore::Release(char* at, size_t size) {
  if (size < kRegionMinimum) {
    // Among the latest few: a batch's files are released soon after.
    for (size_t k = small_.size(); k-- > 0;) {
      if (small_[k].get() != at) continue;
      small_.erase(small_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
    return;
  }
  if (!regions_.empty()) {
    const Region& r = regions_.back();
    if (at + size == r.base + r.used) {
      ReleaseLast(at, size);
      return;
    }
  }
  // Inside a region: its whole pages go back to the kernel, the room stays
  // unused until the store goes.
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + size) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Generating a large document costs about as much as sending it, and the
// connection's thread does the sending: this thread generates the document
// into a ring of bytes ahead of the reader, which sends them from there
// (Lend) or copies them out (Fill).
class DocumentSource::Ahead {
 public:
  // Throws when there is no memory or thread for it.
  Ahead(DocumentSource& source, size_t ring_bytes) : source_(source), ring_bytes_(ring_bytes) {
    ring_ = ring_store_.Allocate(ring_bytes_);
    thread_ = std::thread([this] { Run(); });
  }

  ~Ahead() {
    {
      base::MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.NotifyOne();
    thread_.join();
  }

  // The next generated bytes, at most `max` (> 0), waiting for some; they
  // stay in the ring until the next call. Empty once the document is out.
  std::span<const char> Lend(size_t max) {
    base::MutexLock lock(&mu_);
    consumed_ += lent_;
    lent_ = 0;
    cv_.NotifyOne();
    while (produced_ == consumed_ && !finished_) cv_.Wait(lock);
    const size_t at = static_cast<size_t>(consumed_ % ring_bytes_);
    lent_ = std::min({max, static_cast<size_t>(produced_ - consumed_), ring_bytes_ - at});
    // The thread never writes to [consumed_, produced_).
    return {ring_ + at, lent_};
  }

 private:
  // Generated bytes are handed over this much at a time (or less where
  // the ring wraps).
  static constexpr size_t kPieceBytes = 256 * 1024;

  void Run() {
    for (;;) {
      uint64_t to;
      size_t room;
      {
        base::MutexLock lock(&mu_);
        while (!stop_ && produced_ - consumed_ == ring_bytes_) cv_.Wait(lock);
        if (stop_) return;
        to = produced_;
        const size_t at = static_cast<size_t>(to % ring_bytes_);
        room = std::min({kPieceBytes, ring_bytes_ - at,
                         static_cast<size_t>(ring_bytes_ - (produced_ - consumed_))});
      }
      const size_t n = source_.Produce(ring_ + to % ring_bytes_, room);
      bool done;
      {
        base::MutexLock lock(&mu_);
        produced_ += n;
        // Short of its measure (n == 0 early), the document ends there.
        done = n == 0 || produced_ >= source_.size();
        finished_ = done;
      }
      cv_.NotifyOne();
      if (done) return;
    }
  }

  DocumentSource& source_;
  const size_t ring_bytes_;
  ContentStore ring_store_;
  char* ring_ = nullptr;
  base::Mutex mu_;
  // At most one waits: the reader for bytes, or the thread for room.
  base::CondVar cv_;
  uint64_t produced_ GUARDED_BY(mu_) = 0;
  uint64_t consumed_ GUARDED_BY(mu_) = 0;
  size_t lent_ GUARDED_BY(mu_) = 0;  // from consumed_ on
  bool finished_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

DocumentSource::DocumentSource(std::string_view guid, std::string_view timestamp,
                               std::vector<Element> elements, std::unique_ptr<ContentStore> store,
                               size_t ahead_from_bytes, size_t ahead_bytes)
    : head_(DocumentHead(guid, timestamp, elements.size())),
      elements_(std::move(elements)),
      store_(std::move(store)) {
  size_ = head_.size();
  for (size_t i = 0; i < elements_.size(); ++i) {
    size_ += (i == 0 ? kFirstElementOpen.size() : kNextElementOpen.size()) +
             elements_[i].indented_size + kElementClose.size();
  }
  if (!elements_.empty()) size_ += kTail.size();
  if (size_ >= ahead_from_bytes && ahead_bytes > 0) {
    try {
      ahead_ = std::make_unique<Ahead>(*this, ahead_bytes);
    } catch (const std::exception&) {
      // The reader generates the document itself.
    }
  }
}

// The thread stops before what it uses goes.
DocumentSource::~DocumentSource() { ahead_.reset(); }

size_t DocumentSource::Fill(char* const out, const size_t room) {
  if (ahead_ == nullptr) return Produce(out, room);
  const std::span<const char> lent = ahead_->Lend(room);
  std::memcpy(out, lent.data(), lent.size());
  return lent.size();
}

bool DocumentSource::lends() const { return ahead_ != nullptr; }

std::span<const char> DocumentSource::Lend(size_t max) {
  if (ahead_ != nullptr) return ahead_->Lend(max);
  return {};
}

size_t DocumentSource::Produce(char* const out, const size_t room) {
  char* w = out;
  char* const end = out + room;
  // Copies what fits of a fixed text; true when all of it is out.
  auto copy = [&](std::string_view text) {
    const size_t n = std::min(text.size() - offset_, static_cast<size_t>(end - w));
    std::memcpy(w, text.data() + offset_, n);
    w += n;
    offset_ += n;
    if (offset_ < text.size()) return false;
    offset_ = 0;
    return true;
  };
  while (w < end && part_ != Part::kDone) {
    switch (part_) {
      case Part::kHead:
        if (!copy(head_)) break;
        part_ = elements_.empty() ? Part::kDone : Part::kOpen;
        break;
      case Part::kOpen:
        if (!copy(index_ == 0 ? kFirstElementOpen : kNextElementOpen)) break;
        writer_.emplace(elements_[index_].content, kEmbeddedDepth);
        part_ = Part::kBody;
        break;
      case Part::kBody:
        w += writer_->Fill(w, static_cast<size_t>(end - w));
        if (!writer_->done()) break;
        writer_.reset();
        part_ = Part::kClose;
        break;
      case Part::kClose:
        if (!copy(kElementClose)) break;
        part_ = ++index_ < elements_.size() ? Part::kOpen : Part::kTail;
        break;
      case Part::kTail:
        if (!copy(kTail)) break;
        part_ = Part::kDone;
        // Every element is out: the contents are not needed any more.
        store_.reset();
        break;
      case Part::kDone: break;
    }
  }
  return static_cast<size_t>(w - out);
}

std::string BuildDocument(std::string_view guid, std::string_view timestamp,
                          const std::vector<std::string>& accepted) {
  std::vector<DocumentSource::Element> elements;
  for (const std::string& raw : accepted) {
    std::string indented;
    json::AppendIndentedRaw(&indented, raw, kEmbeddedDepth);
    elements.push_back(DocumentSource::Element{raw, indented.size()});
  }
  DocumentSource source(guid, timestamp, std::move(elements));
  std::string doc(source.size(), '\0');
  size_t have = 0;
  while (size_t n = source.Fill(doc.data() + have, doc.size() - have)) have += n;
  doc.resize(have);
  return doc;
}

MethodOutcome CollectTelemetry(const telemetry::Context& ctx, const AgentState& state,
                               const CollectionLimits& limits) {
  MethodOutcome out;

  std::vector<std::string> paths;
  if (base::Status s = readDir(ctx, &paths); !s.ok()) {
    ctx.Log("Error in reading the direcotry or no json file found");
    CountFailure(ctx);
    out.call_error = s;
    return out;
  }
  if (paths.empty()) {
    ctx.Log("No telemetry file available");
    out.reply.HttpRespCode = 200;
    return out;
  }

  std::shared_ptr<Collection> collection;
  try {
    base::Result<std::unique_ptr<SpoolClaim>> claim = SpoolClaim::Begin(ctx);
    if (!claim.ok()) {
      ctx.Log(StrCat("Error while staging the telemetry files, err: ", claim.status().message()));
      ctx.Log("Error in processing json");
      CountFailure(ctx);
      return InternalErrorOutcome();
    }
    collection = std::make_shared<Collection>(ctx, std::move(*claim));
    Collection& c = *collection;

    // Each listed file is taken before it is read: what another collection
    // took already (or what went away) is no longer there.
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const std::string& path : paths) names.push_back(path.substr(ctx.paths.data_dir.size()));
    std::string guid = state.server_guid();
    const size_t head_bytes = DocumentHead(guid, "", 1).size() + kHeadRoom;
    Consolidated consolidated = ConsolidateTaken(ctx, c, names, head_bytes, limits);
    if (!c.any()) {
      c.Settle(false);
      ctx.Log("No telemetry file available");
      out.reply.HttpRespCode = 200;
      return out;
    }

    // No GUID, or no memory for even one file: every file stays.
    if (guid.empty() || (consolidated.out_of_memory && consolidated.elements.empty())) {
      ctx.Log("Error in processing json");
      c.Fail();
      c.Settle(false);
      return InternalErrorOutcome();
    }
    const std::string timestamp =
        FormatTimestamp(env::ToLocalTime(ctx.env->Now()), ctx.env->SinceStart());
    auto document = std::make_shared<DocumentSource>(
        guid, timestamp, std::move(consolidated.elements), std::move(consolidated.store),
        limits.ahead_generation_bytes);
    c.SetDocumentBytes(document->size());
    out.reply.HttpRespCode = 200;
    out.document = std::move(document);
    out.delivery = {[collection] { collection->Settle(true); },
                    [collection] { collection->Settle(false); }};
    return out;
  } catch (const std::exception&) {
    // No memory even for the bookkeeping: whatever was taken goes back
    // when `collection` goes.
    out = MethodOutcome();
    if (collection) collection->Fail();
    collection.reset();
    ctx.Log("Error in processing json");
    return InternalErrorOutcome();
  }
}

}  // namespace agent
