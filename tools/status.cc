#include "tools/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/base/printable.h"
#include "platform/base/str_util.h"
#include "platform/base/unique_fd.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"
#include "platform/netrpc/protocol.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/common/context.h"
#include "telemetry/common/rescue_files.h"
#include "tools/rpc_client.h"

namespace ctl {

namespace {

// How much of the log's end is read for the last start-up line.
constexpr off_t kLogTailBytes = 64 * 1024;
// A log line: "YYYY/MM/DD HH:MM:SS message".
constexpr size_t kLogPrefixBytes = 20;

// The start-up lines that say where the agent stands, and what each means.
struct LogMark {
  std::string_view text;  // the start of the message
  std::string_view phase;
};
constexpr LogMark kLogMarks[] = {
    {"Unable to fetch Telemetry configuration, going to sleep for ",
     "discovering (waiting to try again)"},
    {"Unable to fetch Telemetry configuration, Giving up!!!", "gave up discovery (exit 32)"},
    {"Cannot register to telemetry server. Exiting.", "registration failed (exit 32)"},
    {"Agent started Successfully", "serving"},
    {"Shutting down Telemetry agent", "stopped"},
};

// Whether a process holds a flock() lock on the file open as `fd`, from
// /proc/locks: asking this way takes no lock, so an agent starting at that
// very moment never finds its lock taken by the tool. nullopt when
// /proc/locks cannot be read.
std::optional<bool> HeldPerProcLocks(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952884 0 EOF"; a waiter's
  // line has "->" after the number.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    fields >> number >> type;
    if (type == "->") continue;
    fields >> mode >> access >> pid >> file;
    if (type != "FLOCK") continue;
    unsigned int major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino) {
      return true;
    }
  }
  return false;
}

void ReadPidLock(const std::string& pid_file, bool reachable, StatusReport* r) {
  base::UniqueFd fd(::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      // Something answers on the port: that is the agent, whatever the file says.
      r->process = reachable ? StatusReport::Process::kRunning : StatusReport::Process::kNotRunning;
      r->process_note = base::StrCat("no ", pid_file);
    } else {
      r->process_note = base::Status::FromErrno("open", pid_file, errno).message();
    }
    return;
  }
  // The agent holds an exclusive lock for its whole life.
  std::optional<bool> locked = HeldPerProcLocks(fd.get());
  if (!locked.has_value()) {
    // Without /proc/locks: a shared lock is granted only when nobody holds
    // the exclusive one.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      locked = false;
    } else if (errno == EWOULDBLOCK) {
      locked = true;
    } else {
      r->process_note = base::Status::FromErrno("lock", pid_file, errno).message();
      return;
    }
  }
  if (!*locked) {
    r->process = StatusReport::Process::kNotRunning;
    return;
  }
  r->process = StatusReport::Process::kRunning;
  char buf[32];
  ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  if (n > 0) {
    buf[n] = '\0';
    char* end = nullptr;
    long long pid = std::strtoll(buf, &end, 10);
    if (end != buf && (*end == '\n' || *end == '\0') && pid > 0) r->pid = pid;
  }
}

// The regular files of `dir` (links not followed) whose names `wanted`
// accepts.
FolderCount CountRegularFiles(const std::string& dir, bool (*wanted)(std::string_view name)) {
  FolderCount count;
  count.dir = dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    count.error = base::Status::FromErrno("open", dir, errno).message();
    return count;
  }
  for (;;) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !wanted(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    ++count.files;
    count.bytes += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return count;
}

// The later of the times the files were last written, "" when neither is.
std::string LastWritten(const std::string& a, const std::string& b) {
  time_t latest = 0;
  for (const std::string* path : {&a, &b}) {
    struct stat st;
    if (::stat(path->c_str(), &st) == 0 && st.st_mtime > latest) latest = st.st_mtime;
  }
  if (latest == 0) return "";
  std::tm tm{};
  gmtime_r(&latest, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The last line of the log's end that says where start-up stands.
void ReadLogTail(const std::string& log_file, StatusReport* r) {
  base::UniqueFd fd(::open(log_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  off_t start = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
  std::string tail(static_cast<size_t>(st.st_size - start), '\0');
  ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), start);
  if (n <= 0) return;
  tail.resize(static_cast<size_t>(n));
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < tail.size();) {
    size_t nl = tail.find('\n', at);
    if (nl == std::string::npos) nl = tail.size();
    lines.push_back(std::string_view(tail).substr(at, nl - at));
    at = nl + 1;
  }
  // A tail that starts inside the file starts inside a line.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->size() <= kLogPrefixBytes) continue;
    std::string_view message = it->substr(kLogPrefixBytes);
    for (const LogMark& mark : kLogMarks) {
      if (message.starts_with(mark.text)) {
        r->log_line = base::Printable(*it, 300);
        r->phase = mark.phase;
        r->phase_source = "log";
        return;
      }
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> ParseDebugPage(std::string_view page) {
  // Each row: <td align=left>Name(Arg, *Reply) error</td>
  //           <td align=center>Calls</td>
  constexpr std::string_view kName = "<td align=left>";
  constexpr std::string_view kCalls = "<td align=center>";
  std::vector<std::pair<std::string, uint64_t>> rows;
  size_t at = 0;
  for (;;) {
    size_t name = page.find(kName, at);
    if (name == std::string_view::npos) break;
    name += kName.size();
    size_t paren = page.find('(', name);
    size_t calls = page.find(kCalls, name);
    if (paren == std::string_view::npos || calls == std::string_view::npos) break;
    calls += kCalls.size();
    size_t end = page.find("</td>", calls);
    if (end == std::string_view::npos) break;
    uint64_t count = 0;
    bool digits = end > calls;
    for (char c : page.substr(calls, end - calls)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      count = count * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) rows.emplace_back(std::string(page.substr(name, paren - name)), count);
    at = end;
  }
  return rows;
}

StatusReport GatherStatus(env::Env& env, const StatusOptions& options) {
  StatusReport r;
  r.address = options.address;
  r.local = options.local;
  r.tool_version = options.tool_version;
  const telemetry::Paths& paths = options.paths;

  base::Result<std::string> page = FetchPage(options.address, netrpc::kDebugPath, options.limit);
  if (page.ok()) {
    r.reachable = true;
    r.calls = ParseDebugPage(*page);
  } else {
    r.unreachable_reason = page.status().message();
  }
  // This host's files say nothing about an agent elsewhere.
  if (!r.local) return r;

  ReadPidLock(paths.pid_file, r.reachable, &r);
  r.last_written = LastWritten(paths.status_file, paths.log_file);

  base::Result<std::string> view_text = env.ReadFile(paths.status_file);
  if (view_text.ok()) {
    base::Result<AgentView> view = ParseAgentView(*view_text);
    if (view.ok()) {
      r.have_view = true;
      r.view = std::move(view).value();
    } else {
      r.view_note = base::StrCat(paths.status_file, ": ", view.status().message());
    }
  } else {
    r.view_note = view_text.status().IsNotFound() ? base::StrCat("no ", paths.status_file)
                                                  : view_text.status().message();
  }
  if (r.have_view && !r.view.phase.empty()) {
    r.phase = r.view.phase;
    r.phase_source = "status file";
  }
  // Without an endpoint to ask, the log says whether start-up is still
  // looking for the telemetry server.
  if (!r.reachable) {
    std::string phase = r.phase;
    std::string source = r.phase_source;
    ReadLogTail(paths.log_file, &r);
    if (!source.empty()) {
      r.phase = phase;
      r.phase_source = source;
    }
  }

  base::Result<std::string> conf = env.ReadFile(paths.telemetry_conf);
  agent::TelemetryConf record;
  if (!conf.ok()) {
    r.conf_error = conf.status().message();
  } else if (base::Status s = agent::DecodeTelemetryConf(*conf, &record); !s.ok()) {
    r.conf_error = base::StrCat(paths.telemetry_conf, ": ", s.message());
  }
  r.guid = record.GUID;
  r.opt_in = record.OptIn;

  if (r.have_view && !r.view.agent_port.empty()) {
    r.agent_port = r.view.agent_port;
    r.agent_port_source = "agent";
  } else {
    logging::Logger quiet([] { return std::chrono::system_clock::time_point(); });
    quiet.SetDestination(base::UniqueFd());
    telemetry::Metrics uncounted(env.Now());
    telemetry::Context ctx{&env, &quiet, paths, &uncounted};
    base::Result<std::string> port = agent::readConfigFile(ctx);
    if (port.ok() && !port->empty()) {
      r.agent_port = *port;
      r.agent_port_source = paths.ipc_conf;
    }
  }

  // The agent collects regular files only; the rescue files are this tool's.
  r.spool = CountRegularFiles(paths.data_dir, [](std::string_view) { return true; });
  for (const std::string* dir : {&paths.rescue_dir, &paths.rescue_fallback_dir}) {
    r.rescue.push_back(CountRegularFiles(*dir, telemetry::IsRescueFileName));
  }
  return r;
}

}  // namespace ctl
