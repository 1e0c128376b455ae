/*
 * Turns the arguments into an Invocation in two stages and holds the help text. The first stage
 * walks the arguments once, storing option values and setting operands aside; the second takes the
 * first operand as the command and checks the number of operands, the port and whether the options
 * given belong to that command. Because of this split an option may stand before the command it
 * applies to. Nothing is opened or connected, and the first error found ends the parsing with its
 * message. The help text is kept by hand, so a change to the parser needs a matching change there.
 */
#include "tools/command_line.h"

#include <string_view>

#include "platform/base/printable.h"
#include "platform/base/str_util.h"
#include "platform/net/dial.h"

namespace ctl {

namespace {

// 604800 seconds, the longest --timeout accepted.
constexpr uint32_t kMaxTimeoutSeconds = 7 * 24 * 3600;

// Printed exactly as it stands, with its line breaks and indentation. It repeats values that the
// code defines elsewhere, such as the default address (kDefaultAddress) and the commands that
// ParseArgs knows; these have to be changed together.
const char kUsage[] =
    R"(Usage: telemetry-agent-ctl [OPTIONS] COMMAND [ARGUMENTS]

Talks to the telemetry agent's RPC interface (TCP port 65302) and checks the
agent's set-up.

Commands:
  collect [-o FILE]   Collect the telemetry files waiting on the agent's server
                      and print the document (JSON) on standard output, or
                      write it to FILE, replacing FILE whole. The agent deletes
                      the files it collected, so keep the document. With no
                      files waiting, nothing is printed and FILE is left as it
                      was; so is FILE when the document has no entries (the
                      agent keeps its files for later), which standard output
                      still shows. FILE must be a regular file or not exist yet: a
                      device, FIFO, socket, symbolic link or directory is
                      refused before anything is collected (see
                      --write-through).
  opt-in VALUE        Store VALUE (normally yes or no) as the telemetry opt-in
                      in the agent's configuration file. The value is stored
                      as given; one that starts with - goes after --.
  port PORT           Announce the agent port PORT (1-65535). When it differs
                      from the port the agent holds, the agent registers again
                      with its telemetry server before it answers; for this
                      host's agent the tool then tells how that registration
                      ended (from the agent's status file), or that none was
                      needed. For an agent elsewhere (-a) it cannot tell.
  status [--json]     Show how the agent is, changing nothing: whether it
                      answers and runs, its phase (from its status file, or
                      from its log while it is not reachable), GUID, opt-in,
                      agent port, the files waiting, the rescue files left in
                      /var/opt/tamrik/telemetry/rescue and /var/tmp, the call
                      counts, the last discovery and registration, and the
                      versions; for an agent that no longer runs, since when,
                      why and the next step. With -a naming another agent,
                      only what that agent answers.
  check               Test every precondition of the agent's start-up, with
                      the agent's own code and without side effects: log
                      folder, telemetry.json, certificate and key, trust
                      store, mhx.conf, credential tool, directory, telemetry
                      server entry, and a TLS handshake (no registration) with
                      the telemetry server. One line each: ok, FAIL or
                      skipped, and why.

Options:
  -a, --address HOST:PORT  the agent to talk to (default 127.0.0.1:65302);
                           a name, an IPv4 address or an IPv6 address in
                           brackets, as in [::1]:65302
  -t, --timeout SECONDS    give up when the agent takes longer than SECONDS to
                           answer a call (default: wait as long as it takes;
                           status: 10); connecting is always given up after 10
                           seconds. check: each wait for the credential tool,
                           the directory or the telemetry server lasts at most
                           SECONDS (default: the agent's own limits)
  -o, --output FILE        (collect) write the document to FILE; - is
                           standard output
      --write-through      (collect) FILE may also be a FIFO that a process
                           reads or a character device, written into, or a
                           symbolic link, whose file is replaced
      --json               (status) print one JSON object
  -h, --help               show this help and exit
      --version            show the version and exit

A document that cannot be stored (standard output closed by its reader, a
full disk) is saved in a new rescue file (mode 0600) whose name is printed on
standard error: in /var/opt/tamrik/telemetry/rescue, or in /var/tmp where
that folder cannot be used (a user other than root). So is a document that
the output has not taken within 3 seconds (a pager, a slow disk): that file
is removed again once the output has it whole. The agent deletes its files
only once the document is stored or saved: when neither is done within 8
seconds, and when the tool is interrupted or killed before, the connection
is reset and the agent keeps the telemetry files.

Exit status:
  0  success, also when there was nothing to collect; check: every test passed
  1  the agent reported a failure (a call error or a failure reply); port:
     the registration it started failed, the agent ignored the port, or the
     outcome cannot be told; check: a test failed or was skipped
  2  usage error
  3  the agent cannot be reached, or its answer cannot be understood; status:
     the agent is not reachable (the report is printed all the same)
  4  the document cannot be written: FILE or standard output refused before
     anything was collected, or the document neither stored nor saved in
     a rescue file in time (the connection was then reset)
  5  the document could not be stored where asked and was saved in a rescue
     file

Examples:
  telemetry-agent-ctl collect > telemetry.json
  telemetry-agent-ctl collect -o /var/tmp/telemetry.json
  telemetry-agent-ctl opt-in yes
  telemetry-agent-ctl -a [::1]:65302 port 8001
  telemetry-agent-ctl status
  telemetry-agent-ctl check
)";

// Decimal 1..max without sign, blanks or leading zeros.
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t* value) {
  // Ten digits are enough for any uint32_t, and even 9999999999 fits into the 64-bit sum below, so
  // the loop cannot overflow. Refusing a leading zero also refuses "0" itself, which makes 1 the
  // smallest result.
  if (text.empty() || text.size() > 10 || text.front() == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // "30" gives 3 after the first digit and 3 * 10 + 0 = 30 after the second.
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Compared while still 64 bits wide: 4294967297 would become 1 if it were narrowed first. On
  // failure *value is left as it was.
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Builds messages such as: unknown option '-x'. The argument goes through base::Printable because
// it comes straight from the command line and is shown to the user.
base::Status UsageError(std::string_view what, std::string_view arg) {
  return base::Status::Error(base::StrCat(what, " '", base::Printable(arg, 256), "'"));
}

}  // namespace

base::Result<Invocation> ParseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> operands;
  bool options_done = false;
  // The three *_given flags remember that an option was seen. Whether it fits can be judged only
  // after the loop, since the command may follow it, as in "-o d.json collect".
  bool output_given = false;
  bool write_through_given = false;
  bool json_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are shorter than two characters and so count as operands,
    // which lets opt-in store either. After "--" everything is an operand, including a further
    // "--".
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // Returns at once, so whatever follows is not looked at and no command is needed. An error
      // in an earlier argument has already ended the parsing: "--bogus --help" fails, while
      // "collect --help" shows the help.
      inv.action = Invocation::Action::kHelp;
      return inv;
    }
    if (arg == "--version") {
      // Like every command, it takes nothing it does not use.
      if (args.size() != 1) return base::Status::Error("--version takes no other arguments");
      inv.action = Invocation::Action::kVersion;
      return inv;
    }
    if (arg == "--write-through") {
      inv.write_through = write_through_given = true;
      continue;
    }
    if (arg == "--json") {
      inv.json = json_given = true;
      continue;
    }
    // Options with a value: "-a X", "-aX", "--address X", "--address=X".
    std::string_view name = arg;
    std::string value;
    bool has_value = false;
    if (arg.starts_with("--")) {
      // Only the first '=' separates, so "--output=a=b" gives the value "a=b". With "--output="
      // the value is present but empty, which is not the same as missing: the next argument is not
      // taken in its place.
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = std::string_view(arg).substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
    } else if (arg.size() > 2) {
      // "-a[::1]:65302" splits into "-a" and "[::1]:65302". Short options cannot be bundled: "-hx"
      // becomes the name "-h" with a value, matches none of the names below and is refused.
      name = std::string_view(arg).substr(0, 2);
      value = arg.substr(2);
      has_value = true;
    }
    char option = 0;
    if (name == "-a" || name == "--address") option = 'a';
    if (name == "-t" || name == "--timeout") option = 't';
    if (name == "-o" || name == "--output") option = 'o';
    // Flags given a value, such as "--json=1", end here too, because the flags above are compared
    // with the whole argument.
    if (option == 0) return UsageError("unknown option", arg);
    if (!has_value) {
      if (i + 1 == args.size()) return UsageError("missing value for option", arg);
      // Takes the next argument whatever it looks like, so "-o --json" names a file called --json.
      // Advancing i keeps the loop from reading it a second time as an option or operand.
      value = args[++i];
    }
    switch (option) {
      case 'a':
        // Only the form is checked here; the split result is dropped and the text is kept as
        // typed. Runner compares that text with the local address to tell whether this host's
        // agent is meant, so rewriting it here would change the outcome of that comparison. When
        // the option is repeated, the last one counts.
        if (base::Result<net::HostPort> hp = net::SplitHostPort(value); !hp.ok()) {
          return base::Status::Error(base::StrCat("bad --address: ", hp.status().message()));
        }
        inv.address = value;
        break;
      case 't': {
        uint32_t seconds = 0;
        // Zero has to be refused, because a timeout of 0 in the Invocation stands for no limit.
        if (!ParseDecimal(value, kMaxTimeoutSeconds, &seconds)) {
          return UsageError("bad --timeout (whole seconds, at least 1)", value);
        }
        inv.timeout = std::chrono::seconds(seconds);
        break;
      }
      case 'o':
        // An empty name has to be refused, because an empty output in the Invocation stands for
        // standard output.
        if (value.empty()) return UsageError("bad --output", value);
        inv.output = value;
        output_given = true;
        break;
    }
  }

  if (operands.empty()) return base::Status::Error("missing command");
  const std::string& command = operands[0];
  // The number of operands the command takes after its own name: one for opt-in and port, none for
  // the others.
  size_t want = 1;
  if (command == "collect") {
    inv.command = Command::kCollect;
    want = 0;
  } else if (command == "opt-in") {
    inv.command = Command::kOptIn;
  } else if (command == "port") {
    inv.command = Command::kPort;
  } else if (command == "status") {
    inv.command = Command::kStatus;
    want = 0;
  } else if (command == "check") {
    inv.command = Command::kCheck;
    want = 0;
  } else {
    return UsageError("unknown command", command);
  }
  // There is at least one operand here, so the subtraction cannot wrap around. Only commands that
  // want an operand can fail this test, which is why PORT and VALUE are the only names needed.
  if (operands.size() - 1 < want) {
    return base::Status::Error(
        base::StrCat(command, ": missing ", inv.command == Command::kPort ? "PORT" : "VALUE"));
  }
  // Names the first operand too many: for "port 1 2" want is 1, and operands[2] is "2".
  if (operands.size() - 1 > want)
    return UsageError(base::StrCat(command, ": unexpected argument"), operands[want + 1]);
  if (want == 1) inv.value = operands[1];
  if (inv.command == Command::kPort) {
    uint32_t port = 0;
    // The number serves the check only. The port stays in inv.value as text, which is how it is
    // sent to the agent, and since signs, blanks and leading zeros are refused each port has just
    // one spelling.
    if (!ParseDecimal(inv.value, 65535, &port)) {
      return UsageError("port: PORT must be a number from 1 to 65535, not", inv.value);
    }
  }
  // An option that the command would not use is an error rather than being ignored, so that
  // "status -o FILE" does not look as if it had written FILE.
  if (output_given && inv.command != Command::kCollect) {
    return base::Status::Error(base::StrCat(command, ": --output applies only to collect"));
  }
  if (write_through_given && inv.command != Command::kCollect) {
    return base::Status::Error(base::StrCat(command, ": --write-through applies only to collect"));
  }
  if (json_given && inv.command != Command::kStatus) {
    return base::Status::Error(base::StrCat(command, ": --json applies only to status"));
  }
  return inv;
}

std::string UsageText() { return kUsage; }

}  // namespace ctl
