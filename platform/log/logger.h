#ifndef PLATFORM_LOG_LOGGER_H_
#define PLATFORM_LOG_LOGGER_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"
#include "platform/env/env.h"

namespace logging {

// The line logger shared by every thread of the agent. Each message becomes
// one line, "YYYY/MM/DD HH:MM:SS <message>", with a line feed added unless the
// message ends with one and every other control character in it escaped
// (AppendEscaped), written with a single write() so lines from
// concurrent threads never mix (a Batch writes several whole lines at once).
//
// The destination starts as standard error and can be swapped at any time.
// A swapped-out file stays open until the last line being written through it
// is out, and is closed then.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message);

  // While a Batch lives, the lines its thread logs through `logger` are
  // gathered, each stamped with its own time as it is logged, and written
  // together in their order: when the gathered lines reach a limit, and
  // when the Batch ends. For a task that logs many lines in a row (a
  // collection, a line per file). Other threads' lines are written as
  // usual. Batches nest; the innermost one for the logger gathers.
  class Batch {
   public:
    explicit Batch(Logger& logger);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class Logger;
    Logger& logger_;
    Batch* const outer_;
    std::string lines_;  // room reserved once: gathering never allocates
  };

  // Makes `fd` the destination. An invalid fd means no destination: lines
  // are dropped until the next SetDestination.
  void SetDestination(base::UniqueFd fd);
  void UseStandardError();

 private:
  struct Sink {
    base::UniqueFd fd;  // invalid: drop
    bool owned = true;
    ~Sink() {
      if (!owned) fd.Release();
    }
  };
  std::shared_ptr<Sink> CurrentSink() EXCLUDES(mu_);
  // Writes whole lines to the current destination with as few writes as
  // it takes.
  void Write(std::string_view lines) EXCLUDES(mu_);

  const Clock clock_;
  base::Mutex mu_;
  std::shared_ptr<Sink> sink_ GUARDED_BY(mu_);
};

// Appends `text` with its control characters escaped, so that a text from
// outside (a file name, a peer's value, a server's answer) cannot start a
// line of its own or drive a terminal: \n, \r and \t, other C0 controls and
// DEL as \xHH, C1 controls as \u00HH. Every other byte is copied as it is.
void AppendEscaped(std::string* out, std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string FormatLinePrefix(std::chrono::system_clock::time_point t);

// A record printed as "%+v": {Name:value Name:value}, texts unquoted.
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
// A record printed as "%v": {value value}.
std::string V(std::initializer_list<std::string_view> fields);

}  // namespace logging

#endif  // PLATFORM_LOG_LOGGER_H_
