#include "telemetry/agent/methods/collection.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/base/str_util.h"
#include "platform/json/json.h"

namespace agent {
namespace {

using base::StrCat;

constexpr char kElementOpen[] = "        {\n            \"ServiceTelemetryInfo\": ";
constexpr char kElementClose[] = "\n        }";
constexpr int kEmbeddedDepth = 3;  // document > "Telemetry" array > element > content

// Room the rewrite of a file of `raw` bytes may claim beyond the document's
// end when it comes out about `growth` times as long. The rewrite claims 1.25
// times the file's size, and whenever that is used up, twice what it has
// written more; a claim beyond the string's capacity copies the whole
// document. (Only speed depends on this matching the rewrite's policy.)
size_t RewriteRoom(size_t raw, double growth) {
  const double expected = static_cast<double>(raw) * std::max(growth, 1.0) * 1.1 + 4096;
  double room = std::max(static_cast<double>(raw) * 1.25 + 16, 4096.0);
  while (room < expected) room = 3 * room + 4096;
  return static_cast<size_t>(room) + 64 * 1024;
}

// The most address space reserved on a guess (what a file's rewrite needs is
// always reserved): a quarter of the machine's memory, so that a guess thrown
// off by one large file among many small ones cannot make the reservation
// fail.
size_t MaxGuessBytes() {
  static const size_t max = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return size_t{1} << 30;
    return static_cast<size_t>(pages) / 4 * static_cast<size_t>(page_size);
  }();
  return max;
}

// From this size on, the document's buffer is offered to the kernel for huge
// pages: faulting in hundreds of MiB 4 KiB at a time costs more than the
// rewrite itself on some machines (virtual machines above all).
constexpr size_t kHugePageAdviceBytes = size_t{8} << 20;
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

void AdviseHugePages(std::string* buffer) {
  if (buffer->capacity() < kHugePageAdviceBytes) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer->data());
  const uintptr_t begin = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (start + buffer->capacity()) & ~(kHugePageBytes - 1);
  // Only advice: where the kernel has no huge pages to give, nothing changes.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Makes room in *doc for the rewrite of a file of `raw` bytes, judging the
// whole document from the files so far (`in` bytes of input made the
// document's `doc->size()` bytes over `files_done` files) and the
// `files_left` to come. Growing a string copies it and for a moment holds it
// twice; so it grows to the whole document's projected size plus a quarter
// (room never written costs address space, not memory), and corrects a short
// projection early, while the copy is small. Late growth, when the
// projection fell short, is geometric.
void MakeRoom(std::string* doc, size_t raw, size_t in, size_t files_done, size_t files_left) {
  const size_t size = doc->size();
  const size_t capacity = doc->capacity();
  // Before the first file, guess a rewrite of 2.5 times the input
  // (pretty-printed input at two blanks per level about doubles).
  const double growth = in > 0 ? static_cast<double>(size) / static_cast<double>(in) : 2.5;
  const double per_file = static_cast<double>(in + raw) / static_cast<double>(files_done + 1);
  const double rest_guess = growth * per_file * static_cast<double>(files_left);
  const size_t rest =
      static_cast<size_t>(std::min(rest_guess, static_cast<double>(MaxGuessBytes())));
  const size_t need = size + RewriteRoom(raw, growth);
  if (capacity >= need && (capacity >= need + rest || size > capacity / 4)) return;
  size_t target = need + rest + rest / 4;
  if (capacity < need) target = std::max(target, capacity + capacity / 2);
  if (target <= capacity) return;
  doc->reserve(target);
  AdviseHugePages(doc);
}

// The data-file format check: `TelemetryInfoFormat`, values not kept.
base::Status CheckTelemetryInfoFormat(std::string_view content) {
  static const json::Field kFields[] = {json::Field::String("UMXService", nullptr),
                                        json::Field::Int64("timestamp", nullptr)};
  static const json::Record kFormat{"main.TelemetryInfoFormat", kFields};
  return json::ReadRecord(content, kFormat);
}

// Ends a collection's claim when the last reference goes, whichever thread
// that is: after its files were deleted, or once its reply is lost.
struct Claim {
  Claim(CollectionGate& g, std::vector<std::string> p) : gate(g), paths(std::move(p)) {}
  ~Claim() { gate.Release(paths); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  CollectionGate& gate;
  const std::vector<std::string> paths;
};

}  // namespace

base::Status CollectionGate::ListAndClaim(const telemetry::Context& ctx,
                                          std::vector<std::string>* paths) {
  // Listing under the lock: a file deleted and given back meanwhile by
  // another collection is then either still claimed or no longer listed.
  std::lock_guard l(mu_);
  std::vector<std::string> listed;
  if (base::Status s = readDir(ctx, &listed); !s.ok()) return s;
  for (std::string& path : listed) {
    if (claimed_.insert(path).second) paths->push_back(std::move(path));
  }
  return base::Status::Ok();
}

void CollectionGate::Release(const std::vector<std::string>& paths) {
  std::lock_guard l(mu_);
  for (const std::string& path : paths) claimed_.erase(path);
}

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

size_t consolidateJson(const telemetry::Context& ctx, const std::vector<std::string>& paths,
                       std::string* telemetry, std::vector<std::string>* removable) {
  size_t accepted = 0;
  size_t accepted_bytes = 0;  // input that went into *telemetry
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    ctx.Log(StrCat("Json file ", path));
    base::Result<std::string> content = ctx.env->ReadRegularFile(path);
    base::Status check;
    if (content.ok()) {
      check = CheckTelemetryInfoFormat(*content);
    } else if (content.status().code() == base::Status::Code::kNotRegularFile) {
      // A link, FIFO, socket or device is no data file: rejected and removed
      // as an entry of the spool (a link's target is never touched).
      check = content.status();
    } else {
      // A data file we could not read stays for a later collection rather
      // than being deleted unread.
      ctx.Log(StrCat(
          "Error while unmarshal the json, file : ", path,
          " is not json or format is not as per telemetry, err : ", content.status().message()));
      continue;
    }
    removable->push_back(path);
    if (!check.ok()) {
      ctx.Log(StrCat("Error while unmarshal the json, file : ", path,
                     " is not json or format is not as per telemetry, err : ", check.message()));
      continue;
    }
    MakeRoom(telemetry, content->size(), accepted_bytes, accepted, paths.size() - i - 1);
    if (accepted > 0) telemetry->append(",\n");
    telemetry->append(kElementOpen);
    json::AppendIndentedRaw(telemetry, *content, kEmbeddedDepth);
    telemetry->append(kElementClose);
    ++accepted;
    accepted_bytes += content->size();
  }
  return accepted;
}

void removeJson(const telemetry::Context& ctx, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (base::Status s = ctx.env->RemoveFile(path); !s.ok()) {
      ctx.Log(StrCat("Error while removing the json file : ", path, ", err: ", s.message()));
    }
  }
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

namespace {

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

}  // namespace

std::string BuildDocument(std::string_view guid, std::string_view timestamp, size_t count,
                          std::string&& elements, size_t head_room) {
  std::string head = DocumentHead(guid, timestamp, count);
  if (count == 0) return head;
  std::string doc = std::move(elements);
  if (head.size() == head_room) {
    std::copy(head.begin(), head.end(), doc.begin());
  } else {
    // Moves the (possibly large) elements once, in place.
    doc.reserve(doc.size() - head_room + head.size() + 8);
    doc.replace(0, head_room, head);
  }
  doc += "\n    ]\n}";
  return doc;
}

MethodOutcome CollectTelemetry(const telemetry::Context& ctx, const AgentState& state,
                               CollectionGate& gate) {
  MethodOutcome out;

  std::vector<std::string> listed;
  if (base::Status s = gate.ListAndClaim(ctx, &listed); !s.ok()) {
    ctx.Log("Error in reading the direcotry or no json file found");
    out.call_error = s;
    return out;
  }
  auto claim = std::make_shared<Claim>(gate, std::move(listed));
  const std::vector<std::string>& paths = claim->paths;
  if (paths.empty()) {
    ctx.Log("No telemetry file available");
    out.reply.HttpRespCode = 200;
    return out;
  }

  // The head goes in front of the elements once the time is taken, after
  // the files are read. Room for it is kept in front, as long as the head
  // would be with the time now, so that it usually goes in place rather than
  // moving the whole document. A clock that counts nanoseconds gives nine
  // digits of fraction nine times in ten: room for nine then.
  env::LocalTime now = env::ToLocalTime(ctx.env->Now());
  if (now.nanosecond % 100 != 0) now.nanosecond = 999999999;
  const size_t head_room =
      DocumentHead(state.server_guid(), FormatTimestamp(now, ctx.env->SinceStart()), 1).size();
  std::string elements(head_room, ' ');
  std::vector<std::string> removable;
  size_t count = consolidateJson(ctx, paths, &elements, &removable);

  std::string guid = state.server_guid();
  std::string timestamp = FormatTimestamp(env::ToLocalTime(ctx.env->Now()), ctx.env->SinceStart());
  if (guid.empty()) {
    ctx.Log("Error in processing json");
    out.reply.Err = true;
    out.reply.HttpErrorCode = ErrInternalError;
    out.reply.HttpErrorMessage = "Error in processing json";
    out.reply.HttpRespCode = 500;
    return out;
  }

  out.reply.HttpRespCode = 200;
  out.reply.JsonBytes = BuildDocument(guid, timestamp, count, std::move(elements), head_room);
  const telemetry::Context* c = &ctx;
  out.after_send = [c, claim, files = std::move(removable)] { removeJson(*c, files); };
  out.not_delivered = [claim] {};
  return out;
}

}  // namespace agent
