#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/env/local_time.h"

namespace logging {

Logger::Logger(Clock clock) : clock_(std::move(clock)) { UseStandardError(); }

std::shared_ptr<Logger::Sink> Logger::CurrentSink() {
  base::MutexLock l(&mu_);
  return sink_;
}

void Logger::SetDestination(base::UniqueFd fd) {
  auto sink = std::make_shared<Sink>();
  sink->fd = std::move(fd);
  std::shared_ptr<Sink> old;
  {
    base::MutexLock l(&mu_);
    old = std::exchange(sink_, std::move(sink));
  }
  // `old` closes here unless a writer still holds it; then the writer's copy
  // closes it after its line is out.
}

void Logger::UseStandardError() {
  auto sink = std::make_shared<Sink>();
  sink->fd = base::UniqueFd(STDERR_FILENO);
  sink->owned = false;
  base::MutexLock l(&mu_);
  sink_ = std::move(sink);
}

namespace {

// Gathered lines are written once they reach this size.
constexpr size_t kBatchBytes = 64 * 1024;

// The innermost batch of this thread, if any.
thread_local Logger::Batch* t_batch = nullptr;

}  // namespace

Logger::Batch::Batch(Logger& logger) : logger_(logger), outer_(t_batch) {
  lines_.reserve(kBatchBytes);
  t_batch = this;
}

Logger::Batch::~Batch() {
  t_batch = outer_;
  logger_.Write(lines_);
}

void Logger::Log(std::string_view message) {
  std::string line = FormatLinePrefix(clock_());
  // The line feed that ends a message is the line's own; any other control
  // character came with a text from outside and is written escaped.
  const bool ends_line = !message.empty() && message.back() == '\n';
  if (ends_line) message.remove_suffix(1);
  line.reserve(line.size() + message.size() + 1);
  AppendEscaped(&line, message);
  line.push_back('\n');
  // This thread's innermost batch for this logger.
  Batch* batch = t_batch;
  while (batch != nullptr && &batch->logger_ != this) batch = batch->outer_;
  if (batch == nullptr) {
    Write(line);
    return;
  }
  if (batch->lines_.size() + line.size() > kBatchBytes) {
    Write(batch->lines_);
    batch->lines_.clear();
  }
  if (line.size() > kBatchBytes) {
    Write(line);
    return;
  }
  batch->lines_.append(line);
}

void Logger::Write(std::string_view lines) {
  if (lines.empty()) return;
  std::shared_ptr<Sink> sink = CurrentSink();
  if (!sink || !sink->fd.valid()) return;
  while (!lines.empty()) {
    ssize_t n = ::write(sink->fd.get(), lines.data(), lines.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    lines.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendEscaped(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL; C1 controls in their UTF-8 form (U+0080..U+009F).
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c >= 0x20 && c != 0x7f && !c1) continue;
    out->append(text.substr(plain, i - plain));
    if (c1) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out->append("\\u00");
      out->push_back(kHex[code >> 4]);
      out->push_back(kHex[code & 0xf]);
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xf]);
    }
    plain = i + 1;
  }
  out->append(text.substr(plain));
}

std::string FormatLinePrefix(std::chrono::system_clock::time_point t) {
  env::LocalTime lt = env::ToLocalTime(t);
  char buf[48];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", lt.year, lt.month, lt.day, lt.hour,
           lt.minute, lt.second);
  return buf;
}

std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(name).push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return out;
}

std::string V(std::initializer_list<std::string_view> fields) {
  std::string out = "{";
  bool first = true;
  for (std::string_view value : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace logging
