#ifndef TOOLS_COMMAND_LINE_H_
#define TOOLS_COMMAND_LINE_H_

// telemetry-agent-ctl's command line: what it accepts, read into an
// Invocation without touching anything, and the --help text that describes
// it (the commands, the options and the exit statuses).

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/status.h"

namespace ctl {

inline constexpr char kDefaultAddress[] = "127.0.0.1:65302";

enum class Command { kCollect, kOptIn, kPort, kStatus, kCheck };

// A parsed command line.
struct Invocation {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  std::string address = kDefaultAddress;
  std::chrono::seconds timeout{0};  // bound on waiting for a reply; 0: none
  Command command = Command::kCollect;
  std::string value;           // opt-in: the value; port: the port in decimal
  std::string output;          // collect: the file to write; "" (or "-") is standard output
  bool write_through = false;  // collect: write into a FIFO, device or a link's file
  bool json = false;           // status: one JSON object
};

// Parses the arguments after the program name. Options may stand before or
// after the command; "--" ends them. Fails with the text to show above the
// hint to --help.
base::Result<Invocation> ParseArgs(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace ctl

#endif  // TOOLS_COMMAND_LINE_H_
