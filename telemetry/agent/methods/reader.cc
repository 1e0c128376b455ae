#include "telemetry/agent/methods/reader.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <string>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"
#include "telemetry/common/timing.h"

namespace agent {
namespace {

using base::StrCat;
using State = TakenFile::State;

// Files are taken, read and checked in batches of at most this many (each
// holds a descriptor until it is read).
constexpr size_t kBatchFiles = 64;
// Files are taken ahead of the reading by work posted to the pool, this
// many per piece of work and at most this many pieces at once: each piece
// long enough that its hand-over costs little beside its renames, and
// enough of them that the call seldom waits for one (more pieces at once
// would have renames in one folder contend).
constexpr size_t kTakeFiles = 256;
constexpr size_t kTakesAhead = 2;

// The data-file format check, `TelemetryInfoFormat`, values not kept; it
// measures the content's rewrite in the same pass.
base::Status CheckTelemetryInfoFormat(std::string_view content, size_t* indented_size) {
  static const json::Field kFields[] = {json::Field::String("UMXService", nullptr),
                                        json::Field::Int64("timestamp", nullptr)};
  static const json::Record kFormat{"main.TelemetryInfoFormat", kFields};
  return json::ReadRecordMeasured(content, kFormat, kEmbeddedDepth, indented_size);
}

// Files are stamped with the kernel's coarse clock (Env::FileClockNow),
// which moves once a tick, so a write of the same size within the tick of a
// file's last change leaves every stamp as it was. Once that clock has gone
// past the file's change time, every later write moves it. Stamps of whole
// seconds (file systems that keep no fraction, or FAT's two seconds) move
// only when the clock has gone two seconds further.
//
// How much further the clock must go for `stamp` (0: it has gone past). A
// change time further ahead than kSettleLimit (a clock stepped back, or a
// fake one) counts as passed: a write stamped before the clock gets there
// differs from it.
constexpr std::chrono::seconds kSettleLimit{3};
std::chrono::nanoseconds Unsettled(const env::FileStamp& stamp,
                                   std::chrono::system_clock::time_point file_now) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.changed.tv_sec) +
          std::chrono::nanoseconds(stamp.changed.tv_nsec)));
  const bool whole_seconds = stamp.changed.tv_nsec == 0 && stamp.modified.tv_nsec == 0;
  const std::chrono::nanoseconds ahead =
      changed + (whole_seconds ? std::chrono::seconds(2) : std::chrono::seconds(0)) - file_now;
  if (ahead < std::chrono::nanoseconds(0) || ahead > kSettleLimit) {
    return std::chrono::nanoseconds(0);
  }
  return ahead + std::chrono::nanoseconds(1);  // the clock must go past it
}

std::string ChangedLine(const std::string& path) {
  return StrCat("Telemetry file ", path,
                " changed while it was being collected: left for the next collection");
}

std::string UnmarshalError(const std::string& path, std::string_view error) {
  return StrCat("Error while unmarshal the json, file : ", path,
                " is not json or format is not as per telemetry, err : ", error);
}

// When the file was last modified.
std::chrono::system_clock::time_point Modified(const env::FileStamp& stamp) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.modified.tv_sec) +
          std::chrono::nanoseconds(stamp.modified.tv_nsec)));
}

// Was the file last modified within kFreshFileAge of `now` (either side, for
// clocks a little apart)?
bool Fresh(const env::FileStamp& stamp, std::chrono::system_clock::time_point now) {
  const auto age = now - Modified(stamp);
  return age < telemetry::kFreshFileAge && age > -telemetry::kFreshFileAge;
}

// What the collection holds of a taken file on its way through a batch,
// beside its record (TakenFile, which alone says what became of it): the
// descriptor it is read through, the room of its content and what reading
// found. Its effects (log lines, its fate) are applied in listing order
// once its batch is read, so they are those of one plain loop over the
// files, whichever thread did what.
struct Item {
  size_t file = 0;        // in the listing
  base::Status in_place;  // why it is read where it is: the move's failure
  std::string message;    // what went wrong, for the log
  base::UniqueFd fd;
  char* room = nullptr;
  size_t size = 0;
  std::string_view content;
  size_t indented = 0;
};

}  // namespace

class Consolidation::Reader {
 public:
  Reader(const telemetry::Context& ctx, SpoolClaim& claim, std::vector<TakenFile>& files,
         const ReadOptions& options)
      : ctx_(ctx),
        claim_(claim),
        files_(files),
        options_(options),
        document_(options.frame_bytes),
        lines_(*ctx.log) {
    out_.store = std::make_unique<memory::ContentStore>();
  }

  bool Consume() {
    if (stopped_) return false;
    try {
      out_.elements.reserve(
          std::min(options_.max_files, out_.elements.size() + (files_.size() - next_)));
    } catch (const std::bad_alloc&) {
      // Not even room to list the document's elements: no more file is
      // taken.
      out_.out_of_memory = true;
      stopped_ = true;
      return false;
    }
    // Should a line fail to be logged for lack of memory, the work on the
    // next files ends before what it uses goes.
    struct Join {
      Reader& reader;
      ~Join() {
        try {
          reader.DropAhead();
        } catch (...) {
          // Its files stay where it left them; the collection fails.
        }
      }
    } join{*this};
    while (!stopped_) {
      TakeAhead();
      if (ready_.size() < kBatchFiles && !ahead_.empty()) {
        // Work not started yet is done here: the call has nothing else to do.
        Ahead& next = *ahead_.front();
        if (next.work) next.work->RunOrWait();
        for (Item& item : next.items) ready_.push_back(std::move(item));
        ahead_.pop_front();
        TakeAhead();
      }
      if (ready_.empty()) break;
      FormBatch();
      if (batch_.empty()) break;  // no room left: the collection has stopped
      WaitForSettledStamps();
      ReadBatch();
      Decide();
    }
    // Stopped early: what was taken and never reached goes back.
    DropAhead();
    for (Item& item : ready_) Unreached(item);
    ready_.clear();
    // Only the files that wait for the delivery stay listed.
    std::erase_if(files_, [](const TakenFile& f) {
      return f.state != State::kAccepted && f.state != State::kRejected;
    });
    next_ = files_.size();
    return !stopped_;
  }

  Consolidated Finish() { return std::move(out_); }

 private:
  // Files being taken ahead of the reading.
  struct Ahead {
    std::deque<Item> items;
    std::shared_ptr<tasks::Task> work;  // null: taken on the call's thread
  };

  // Posts the taking of the next files, kTakeFiles per piece of work, up to
  // kTakesAhead pieces (a rename costs about what opening and reading a
  // small file does).
  void TakeAhead() {
    while (ahead_.size() < kTakesAhead && next_ < files_.size()) {
      const size_t from = next_;
      const size_t to = std::min(next_ + kTakeFiles, files_.size());
      Ahead& ahead = *ahead_.emplace_back(std::make_unique<Ahead>());
      if (options_.pool != nullptr) {
        ahead.work = options_.pool->Post([this, &ahead, from, to] {
          try {
            Take(from, to, &ahead.items);
          } catch (const std::bad_alloc&) {
            // A file taken without an item of its own stays in the
            // collection's staging folder, which the next collection
            // empties into the spool.
          }
        });
      }
      if (ahead.work == nullptr) Take(from, to, &ahead.items);
      next_ = to;
    }
  }

  // The batches taken ahead and not reached: work not started is dropped,
  // the files taken go back. All the work has ended before any file goes
  // back, so that a put-back that throws leaves none of it running.
  void DropAhead() {
    for (std::unique_ptr<Ahead>& ahead : ahead_) {
      if (ahead->work && !ahead->work->Cancel()) ahead->work->RunOrWait();
      ahead->work.reset();
    }
    for (std::unique_ptr<Ahead>& ahead : ahead_) {
      for (Item& item : ahead->items) Unreached(item);
    }
    ahead_.clear();
  }

  // Takes the files [from, to) into `items` (any thread: these files are
  // this call's alone until the items are handed over).
  void Take(size_t from, size_t to, std::deque<Item>* items) {
    for (size_t i = from; i < to; ++i) {
      Item& item = items->emplace_back();  // before the file is taken
      item.file = i;
      try {
        item.in_place = claim_.Take(files_[i]);
      } catch (const std::bad_alloc&) {
        files_[i].state = State::kNoMemory;
      }
    }
  }

  // Opens the taken file of `item`: what it is, and its size.
  void Open(Item& item) {
    TakenFile& f = files_[item.file];
    base::Result<env::OpenedFile> opened = claim_.Open(f);
    if (!opened.ok()) {
      item.message = opened.status().message();
      if (opened.status().code() != base::Status::Code::kNotRegularFile) {
        // A data file the agent cannot read stays for a later collection
        // rather than being deleted unread.
        f.state = State::kUnreadable;
        return;
      }
      base::Result<env::FileStamp> stamp = claim_.Stat(f);
      if (stamp.ok() && stamp->is_dir()) {
        // It became a directory after the listing: no file to take.
        f.state = State::kNotAFile;
        return;
      }
      // A link, FIFO, socket or device node is no data file: rejected, and
      // removed as an entry of the spool (a link's target is never
      // touched).
      f.state = State::kNotData;
      if (stamp.ok()) f.read = *stamp;
      return;
    }
    f.read = opened->stamp;
    item.size = static_cast<size_t>(f.read.size);
    if (item.size > options_.max_document_bytes) {
      item.message = StrCat("Telemetry file ", claim_.SpoolPath(f.name), " of ", item.size,
                            " bytes is larger than a collection may send (",
                            options_.max_document_bytes, " bytes): ", kStays);
      f.state = State::kTooLarge;
      return;
    }
    item.fd = std::move(opened->fd);
    f.state = State::kOpened;
  }

  // Moves the next ready files into the batch and makes room for those to
  // be read, as long as the room is certain to fit the bounds: the files of
  // the batch not decided yet count as kept, and a file that would need
  // their verdicts waits for the next batch.
  void FormBatch() {
    batch_.clear();
    batch_bytes_ = 0;
    size_t reads = 0;
    size_t may_take = 0;  // files of the batch that may be taken for good
    while (batch_.size() < kBatchFiles && !ready_.empty()) {
      Item& item = ready_.front();
      TakenFile& f = files_[item.file];
      if (f.state == State::kTaken) Open(item);
      const bool takes = f.state == State::kOpened || f.state == State::kNotData;
      if (takes && taken_ + may_take == options_.max_files) break;
      may_take += takes;
      if (f.state == State::kOpened) {
        if ((!out_.elements.empty() || reads > 0) &&
            raw_held_ + batch_bytes_ + item.size > options_.max_document_bytes) {
          if (reads > 0) break;
          item.fd.Reset();
          f.state = State::kNoRoom;
        } else if ((item.room = out_.store->Allocate(item.size)) == nullptr) {
          item.fd.Reset();
          f.state = State::kNoMemory;
        } else {
          f.state = State::kToRead;
          batch_bytes_ += item.size;
          ++reads;
        }
      }
      const bool last = f.state == State::kNoRoom || f.state == State::kNoMemory;
      batch_.push_back(std::move(item));
      ready_.pop_front();
      if (last) break;
    }
    batch_reads_ = reads;
  }

  // A file is read only once its stamps would show any later write: the
  // file system's clock has gone past its change time (its own, or the
  // take's rename into staging). The batch waits for the latest of them,
  // a tick at a time, at most kSettleLimit; each of those must then be as
  // it was. One changed meanwhile is being written, and one whose stamps
  // did not settle in time may be: it is left for a later collection.
  void WaitForSettledStamps() {
    std::vector<size_t> waiting;  // batch_ files that had to wait
    std::chrono::nanoseconds waited{0};
    for (std::chrono::system_clock::time_point file_now = ctx_.env->FileClockNow();;
         file_now = ctx_.env->FileClockNow()) {
      std::chrono::nanoseconds wait{0};
      for (size_t k = 0; k < batch_.size(); ++k) {
        const TakenFile& f = files_[batch_[k].file];
        if (f.state != State::kToRead) continue;
        const std::chrono::nanoseconds still = Unsettled(f.read, file_now);
        if (still <= std::chrono::nanoseconds(0)) continue;
        wait = std::max(wait, still);
        if (waited == std::chrono::nanoseconds(0)) waiting.push_back(k);
      }
      if (wait <= std::chrono::nanoseconds(0)) break;
      if (waited >= kSettleLimit) {
        for (size_t k : waiting) {
          if (Unsettled(files_[batch_[k].file].read, file_now) > std::chrono::nanoseconds(0)) {
            NotRead(batch_[k], State::kChanged);
          }
        }
        break;
      }
      // The coarse clock moves a tick at a time: a little beyond.
      const std::chrono::nanoseconds step = wait + std::chrono::milliseconds(1);
      ctx_.env->SleepFor(step);
      waited += step;
    }
    for (size_t k : waiting) {
      Item& item = batch_[k];
      const TakenFile& f = files_[item.file];
      if (f.state != State::kToRead) continue;
      base::Result<env::FileStamp> again = claim_.Stat(f);
      if (again.ok() && f.read.Unchanged(*again)) continue;
      if (!again.ok()) item.message = again.status().message();
      NotRead(item, again.ok() ? State::kChanged : State::kUnreadable);
    }
  }
  // The file of `item` is not read after all.
  void NotRead(Item& item, State why) {
    Release(item);
    item.fd.Reset();
    files_[item.file].state = why;
  }

  // Reads the opened file into its room and checks it (any thread: the
  // file is this call's alone).
  void ReadAndCheck(Item& item) {
    TakenFile& f = files_[item.file];
    try {
      // Only what was there at open: a file that grows meanwhile differs
      // from what was read, so it stays and is read again next time.
      base::Result<size_t> n =
          ctx_.env->ReadUpTo(item.fd.get(), item.room, item.size, claim_.SpoolPath(f.name));
      item.fd.Reset();
      if (!n.ok()) {
        item.message = n.status().message();
        f.state = State::kUnreadable;
        return;
      }
      // Still what it was before the read: the content is that of the
      // stamps kept, and (they had settled) any later write moves them.
      base::Result<env::FileStamp> after = claim_.Stat(f);
      if (!after.ok()) {
        item.message = after.status().message();
        f.state = State::kUnreadable;
        return;
      }
      if (!f.read.Unchanged(*after)) {
        f.state = State::kChanged;
        return;
      }
      item.content = std::string_view(item.room, *n);
      base::Status check = CheckTelemetryInfoFormat(item.content, &item.indented);
      if (!check.ok()) {
        item.message = check.message();
        f.state = State::kNotData;
        return;
      }
      f.state = State::kValid;
    } catch (const std::bad_alloc&) {
      item.fd.Reset();
      f.state = State::kNoMemory;
    }
  }

  // Reads and checks the batch's files; with enough bytes, work posted to
  // the pool takes files too (each whole), so that two cores share the
  // reading, the kernel's zeroing of the room and the check while the peer
  // waits for the reply's length.
  void ReadBatch() {
    std::atomic<size_t> cursor{0};
    auto work = [this, &cursor] {
      for (;;) {
        const size_t k = cursor.fetch_add(1, std::memory_order_relaxed);
        if (k >= batch_.size()) return;
        if (files_[batch_[k].file].state == State::kToRead) ReadAndCheck(batch_[k]);
      }
    };
    std::shared_ptr<tasks::Task> helper;
    if (options_.pool != nullptr && batch_reads_ > 1 &&
        batch_bytes_ >= options_.parallel_check_bytes) {
      helper = options_.pool->Post(work);
    }
    work();
    // Work no thread has started finds nothing left to do here.
    if (helper) helper->RunOrWait();
  }

  // The verdicts, in listing order; once the collection stops, the rest of
  // the batch is never reached.
  void Decide() {
    for (Item& item : batch_) {
      TakenFile& f = files_[item.file];
      if (stopped_) {
        Unreached(item);
        continue;
      }
      if (f.state == State::kGone) continue;
      if (!item.in_place.ok()) claim_.NoteInPlace(item.in_place.message());
      const std::string path = claim_.SpoolPath(f.name);
      ctx_.Log(StrCat("Json file ", path));
      if (f.state != State::kValid) Release(item);
      switch (f.state) {
        case State::kNotAFile: Leave(f); break;
        case State::kUnreadable:
          ctx_.Log(UnmarshalError(path, item.message));
          Leave(f);
          break;
        case State::kNotData:
          ctx_.Log(UnmarshalError(path, item.message));
          Reject(f);
          break;
        case State::kTooLarge:
          ctx_.Log(item.message);
          Oversized(f);
          break;
        case State::kChanged:
          ctx_.Log(ChangedLine(path));
          Leave(f);
          break;
        case State::kNoRoom: StopAt(item, LimitLine()); break;
        case State::kNoMemory: StopAt(item, NoMemoryLine(path)); break;
        case State::kValid: Verdict(item, f, path); break;
        default: break;  // not looked at: none is
      }
    }
  }

  // The verdict on the valid file of `item`.
  void Verdict(Item& item, TakenFile& f, const std::string& path) {
    const size_t element = DocumentElementBytes(out_.elements.size(), item.indented);
    if (document_ + element > options_.max_document_bytes) {
      if (!out_.elements.empty()) {
        StopAt(item, LimitLine());
        return;
      }
      Release(item);
      ctx_.Log(StrCat("Telemetry file ", path, " makes a document of ", document_ + element,
                      " bytes, more than a collection may send (", options_.max_document_bytes,
                      " bytes): ", kStays));
      Oversized(f);
      return;
    }
    out_.elements.push_back(DocumentElement{item.content, item.indented});
    document_ += element;
    raw_held_ += item.size;
    Keep(f, State::kAccepted);
  }

  static constexpr std::string_view kStays = "it stays where it is, not read again while unchanged";

  std::string LimitLine() const {
    return StrCat("Collection limit of ", options_.max_document_bytes,
                  " bytes reached: the other files are left for the next collection");
  }
  std::string NoMemoryLine(const std::string& path) {
    out_.out_of_memory = true;
    return StrCat("Not enough memory to collect ", path,
                  ": it and the other files are left for a later collection");
  }

  // The file goes back for a later collection now.
  void Leave(TakenFile& f) {
    ++out_.left;
    out_.took_any = true;
    claim_.GoBack(f);
  }
  // The file is the collection's for good (accepted or rejected); at the
  // bound on files the collection stops after it.
  void Keep(TakenFile& f, State state) {
    f.state = state;
    out_.took_any = true;
    if (++taken_ < options_.max_files) return;
    ctx_.Log(StrCat("Collection limit of ", options_.max_files,
                    " files reached: the other files are left for the next collection"));
    stopped_ = true;
  }
  // A rejected file is deleted with the others, unless it was modified so
  // recently that it may still be being written: then it is left, and later
  // collections pass it over while it stays as it is, until it is a minute
  // old.
  void Reject(TakenFile& f) {
    if (f.read.is_regular() && Fresh(f.read, options_.now)) {
      ctx_.Log(StrCat("Telemetry file ", claim_.SpoolPath(f.name),
                      " was modified within the last minute: left for a later collection"));
      options_.passed_over->being_written.Remember(f.read,
                                                   Modified(f.read) + telemetry::kFreshFileAge);
      Leave(f);
      return;
    }
    Keep(f, State::kRejected);
  }
  // Too large for any collection: it stays, and is not read again while
  // unchanged.
  void Oversized(TakenFile& f) {
    options_.passed_over->too_large.Remember(f.read, PassedOverFiles::kForGood);
    Leave(f);
  }
  void Release(Item& item) {
    if (item.room != nullptr) out_.store->Release(item.room, item.size);
    item.room = nullptr;
  }

  // The collection stops at the file of `item` (logging `why`): that file
  // is left for a later collection, the ones after it are never reached.
  void StopAt(Item& item, const std::string& why) {
    stopped_ = true;
    ctx_.Log(why);
    Release(item);
    item.fd.Reset();
    Leave(files_[item.file]);
  }
  // A taken file the collection never looked at goes back as if never
  // taken.
  void Unreached(Item& item) {
    Release(item);
    item.fd.Reset();
    TakenFile& f = files_[item.file];
    if (f.state == State::kGone) return;
    claim_.GoBack(f);
    if (f.state == State::kBack) f.state = State::kListed;
  }

  const telemetry::Context& ctx_;
  SpoolClaim& claim_;
  std::vector<TakenFile>& files_;
  const ReadOptions& options_;
  Consolidated out_;
  size_t next_ = 0;  // the next file to take
  std::deque<std::unique_ptr<Ahead>> ahead_;
  std::deque<Item> ready_;  // taken, not yet in a batch
  std::vector<Item> batch_;
  size_t batch_bytes_ = 0;
  size_t batch_reads_ = 0;
  size_t document_;      // the document's length so far
  size_t raw_held_ = 0;  // the accepted contents' bytes
  size_t taken_ = 0;     // files accepted or rejected
  bool stopped_ = false;
  // A line per file: written together, each with its own time, before the
  // reply goes out (the collection ends the consolidation first).
  logging::Logger::Batch lines_;
};

Consolidation::Consolidation(const telemetry::Context& ctx, SpoolClaim& claim,
                             std::vector<TakenFile>& files, const ReadOptions& options)
    : reader_(std::make_unique<Reader>(ctx, claim, files, options)) {}

Consolidation::~Consolidation() = default;

bool Consolidation::consolidateJson() { return reader_->Consume(); }

Consolidated Consolidation::Finish() { return reader_->Finish(); }

}  // namespace agent
