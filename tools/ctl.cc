#include "tools/ctl.h"

#include <memory>
#include <ostream>
#include <string_view>
#include <utility>

#include "platform/base/duration_text.h"
#include "platform/base/printable.h"
#include "platform/base/str_util.h"
#include "platform/env/env.h"
#include "platform/gob/gob.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "telemetry/agent/records/record_schemas.h"
#include "telemetry/common/version.h"
#include "tools/document_sink.h"
#include "tools/port_outcome.h"
#include "tools/rpc_client.h"
#include "tools/status.h"

namespace ctl {

namespace {

// The run identifier sent with a collection. The agent does not use it; the
// agent's other peers send 1 as well.
constexpr uint64_t kRunId = 1;
constexpr uint32_t kMaxTimeoutSeconds = 7 * 24 * 3600;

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

const char* CommandName(Command command) {
  switch (command) {
    case Command::kCollect: return "collect";
    case Command::kOptIn: return "opt-in";
    case Command::kPort: return "port";
    case Command::kStatus: return "status";
    case Command::kCheck: return "check";
  }
  return "?";
}

// Decimal 1..max without sign, blanks or leading zeros.
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t* value) {
  if (text.empty() || text.size() > 10 || text.front() == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Whether a collected document holds entries: its "Telemetry" is a list,
// not null. A document without entries holds the GUID and the time only,
// so a large one has entries and is not read again.
bool HasEntries(std::string_view document) {
  constexpr size_t kMostBytesWithoutEntries = 64 * 1024;
  if (document.size() > kMostBytesWithoutEntries) return true;
  // A list fails to decode as text; null and a missing member store nothing.
  const json::Field fields[] = {json::Field::String("Telemetry", nullptr)};
  return !json::ReadRecord(document, json::Record{"main.TelemetryData", fields}).ok();
}

base::Status UsageError(std::string_view what, std::string_view arg) {
  return base::Status::Error(base::StrCat(what, " '", base::Printable(arg, 256), "'"));
}

class Runner {
 public:
  Runner(const Invocation& inv, const RunContext& setup, std::ostream& out, std::ostream& err)
      : inv_(inv), setup_(setup), out_(out), err_(err) {}

  int Run() {
    switch (inv_.command) {
      case Command::kStatus: return Status();
      case Command::kCheck: return Check();
      case Command::kCollect:
      case Command::kOptIn:
      case Command::kPort: break;
    }
    std::unique_ptr<DocumentSink> sink;
    if (inv_.command == Command::kCollect) {
      // The agent deletes what it hands out, so a document with nowhere to
      // go would be lost: find out before asking for it.
      SinkOptions options;
      options.path = inv_.output;
      options.write_through = inv_.write_through;
      options.stdout_fd = setup_.stdout_fd;
      base::Result<std::unique_ptr<DocumentSink>> opened = DocumentSink::Open(options);
      if (!opened.ok()) {
        Error(base::StrCat("cannot write the document: ", opened.status().message(),
                           "; nothing was collected"));
        return kExitOutput;
      }
      sink = std::move(opened).value();
    }

    ClientOptions options;
    options.call_timeout = inv_.timeout;
    base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(inv_.address, options);
    if (!client.ok()) {
      Error(UnreachableMessage(client.status()));
      return kExitUnreachable;
    }

    // The agent answers a port announcement with an all-zero reply: the
    // outcome of the registration it started is in this host's agent's
    // status file, which the agent writes before it answers.
    const bool port_outcome_visible =
        inv_.command == Command::kPort && inv_.address == setup_.local_address;
    base::Result<AgentView> before = base::Status::Error("not read");
    if (port_outcome_visible) before = ReadAgentView();

    gob::Record reply(agent::RPCRespSchema());
    base::Result<CallResult> result = Call(**client, &reply);
    const auto received = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::string message =
          base::StrCat("no usable answer from the agent at ", base::Printable(inv_.address, 256),
                       ": ", result.status().message());
      if (message.ends_with("i/o timeout")) {
        base::StrAppend(&message, " (no reply within ", base::DurationText(inv_.timeout), ")");
      }
      Error(message);
      return kExitUnreachable;
    }
    if (!result->error.empty()) {
      Error(base::StrCat(CommandName(inv_.command), " failed: ", base::Printable(result->error)));
      return kExitAgentFailure;
    }
    // The document stays where it was received (the reply borrows it from
    // the client's buffer); the rest of the reply is read without it.
    const std::string_view document = reply.GetString("JsonBytes");
    gob::Record head = reply;
    head.SetString("JsonBytes", "");
    agent::RPCResp resp = agent::RPCRespFromRecord(head);
    if (resp.Err) {
      std::string detail =
          resp.HttpErrorCode.empty() && resp.HttpErrorMessage.empty()
              ? base::StrCat("the agent reported a failure (code ", resp.HttpRespCode, ")")
              : base::StrCat(base::Printable(resp.HttpErrorCode.String()), ": ",
                             base::Printable(resp.HttpErrorMessage));
      Error(base::StrCat(CommandName(inv_.command), " failed: ", detail));
      return kExitAgentFailure;
    }

    if (inv_.command == Command::kCollect && !document.empty() && !HasEntries(document)) {
      // Nothing collected, though the agent sent a document (files it keeps
      // for later, those it rejected): standard output shows it, a file
      // keeps what it held.
      if (sink->kind() == DocumentSink::Kind::kStandardOutput) {
        Delivery delivery = MakeDelivery(document, received, sink.get(), client->get());
        if (int status = DeliverDocument(delivery, err_); status != kExitSuccess) return status;
        err_ << kProgramName << ": no telemetry files to collect (the document has no entries)\n";
        return kExitSuccess;
      }
      (*client)->CloseInOrder();
      err_ << kProgramName << ": no telemetry files to collect (the document has no entries); "
           << sink->name() << " left as it was\n";
      return kExitSuccess;
    }
    if (inv_.command == Command::kCollect && !document.empty()) {
      return DeliverDocument(MakeDelivery(document, received, sink.get(), client->get()), err_);
    }
    // Nothing more to hand over. (Any other way out resets the connection,
    // which tells a collecting agent that its reply did not arrive.)
    (*client)->CloseInOrder();
    switch (inv_.command) {
      case Command::kCollect:
        err_ << kProgramName << ": no telemetry files to collect\n";
        return kExitSuccess;
      case Command::kOptIn:
        out_ << "opt-in set to \"" << base::Printable(inv_.value) << "\"\n";
        break;
      case Command::kPort: {
        if (!port_outcome_visible) {
          out_ << "agent port " << inv_.value << " announced to "
               << base::Printable(inv_.address, 256)
               << "; whether that agent registered it cannot be seen from here\n";
          break;
        }
        PortOutcome outcome = JudgePortAnnouncement(inv_.value, before, ReadAgentView());
        if (outcome.failed) {
          Error(outcome.text);
          return kExitAgentFailure;
        }
        out_ << outcome.text << '\n';
        break;
      }
      case Command::kStatus:
      case Command::kCheck: break;
    }
    return FlushOut();
  }

 private:
  Delivery MakeDelivery(std::string_view document, std::chrono::steady_clock::time_point received,
                        DocumentSink* sink, RpcClient* client) const {
    Delivery delivery;
    delivery.document = document;
    delivery.received = received;
    delivery.sink = sink;
    delivery.client = client;
    delivery.rescue_dirs = {setup_.paths.rescue_dir, setup_.paths.rescue_fallback_dir};
    delivery.times = setup_.delivery_times;
    return delivery;
  }

  std::string UnreachableMessage(const base::Status& status) const {
    std::string message = base::StrCat("cannot reach the agent at ",
                                       base::Printable(inv_.address, 256), ": ", status.message());
    if (message.ends_with("connection refused")) message += " (is the telemetry agent running?)";
    return message;
  }

  base::Result<CallResult> Call(RpcClient& client, gob::Record* reply) {
    switch (inv_.command) {
      case Command::kCollect: {
        gob::Record arg(agent::GetHealthReqSchema());
        arg.SetUint("RunID", kRunId);
        return client.Call("Handler.GetTelemetryHandler", arg, reply);
      }
      case Command::kOptIn: {
        gob::Record arg(agent::OptInReqSchema());
        arg.SetString("OptInInfo", inv_.value);
        return client.Call("Handler.TelemetryOptInHandler", arg, reply);
      }
      case Command::kPort: {
        gob::Record arg(agent::AgtPelInfoSchema());
        arg.MutableStruct("Asi")->SetString("AgtPort", inv_.value);
        return client.Call("Handler.UpdateAgentConfig", arg, reply);
      }
      case Command::kStatus:
      case Command::kCheck: break;
    }
    return base::Status::Error("unknown command");
  }

  // This host's agent's status file.
  base::Result<AgentView> ReadAgentView() const {
    base::Result<std::string> text = setup_.env->ReadFile(setup_.paths.status_file);
    if (!text.ok()) return text.status();
    base::Result<AgentView> view = ParseAgentView(*text);
    if (!view.ok()) {
      return base::Status::Error(
          base::StrCat(setup_.paths.status_file, ": ", view.status().message()));
    }
    return view;
  }

  int Status() {
    StatusOptions options;
    options.address = inv_.address;
    options.local = inv_.address == setup_.local_address;
    options.paths = setup_.paths;
    if (inv_.timeout.count() > 0) options.limit = inv_.timeout;
    options.tool_version = std::string(telemetry::AgentVersion());
    StatusReport report = GatherStatus(*setup_.env, options);
    out_ << (inv_.json ? FormatStatusJson(report) : FormatStatusText(report));
    if (int status = FlushOut(); status != kExitSuccess) return status;
    return report.reachable ? kExitSuccess : kExitUnreachable;
  }

  int Check() {
    CheckOptions options = setup_.check;
    options.paths = setup_.paths;
    if (inv_.timeout.count() > 0) BoundWaits(inv_.timeout, &options);
    bool passed = true;
    RunChecks(*setup_.env, options, [&](const CheckLine& line) {
      out_ << FormatCheckLine(line) << '\n';
      out_.flush();
      if (line.verdict != CheckLine::Verdict::kOk) passed = false;
    });
    if (int status = FlushOut(); status != kExitSuccess) return status;
    return passed ? kExitSuccess : kExitCheckFailed;
  }

  int FlushOut() {
    out_.flush();
    if (out_.good()) return kExitSuccess;
    Error("cannot write to standard output");
    return kExitOutput;
  }

  void Error(std::string_view message) { err_ << kProgramName << ": " << message << '\n'; }

  const Invocation& inv_;
  const RunContext& setup_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

base::Result<Invocation> ParseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> operands;
  bool options_done = false;
  bool output_given = false;
  bool write_through_given = false;
  bool json_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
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
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = std::string_view(arg).substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
    } else if (arg.size() > 2) {
      name = std::string_view(arg).substr(0, 2);
      value = arg.substr(2);
      has_value = true;
    }
    char option = 0;
    if (name == "-a" || name == "--address") option = 'a';
    if (name == "-t" || name == "--timeout") option = 't';
    if (name == "-o" || name == "--output") option = 'o';
    if (option == 0) return UsageError("unknown option", arg);
    if (!has_value) {
      if (i + 1 == args.size()) return UsageError("missing value for option", arg);
      value = args[++i];
    }
    switch (option) {
      case 'a':
        if (base::Result<net::HostPort> hp = net::SplitHostPort(value); !hp.ok()) {
          return base::Status::Error(base::StrCat("bad --address: ", hp.status().message()));
        }
        inv.address = value;
        break;
      case 't': {
        uint32_t seconds = 0;
        if (!ParseDecimal(value, kMaxTimeoutSeconds, &seconds)) {
          return UsageError("bad --timeout (whole seconds, at least 1)", value);
        }
        inv.timeout = std::chrono::seconds(seconds);
        break;
      }
      case 'o':
        if (value.empty()) return UsageError("bad --output", value);
        inv.output = value;
        output_given = true;
        break;
    }
  }

  if (operands.empty()) return base::Status::Error("missing command");
  const std::string& command = operands[0];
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
  if (operands.size() - 1 < want) {
    return base::Status::Error(
        base::StrCat(command, ": missing ", inv.command == Command::kPort ? "PORT" : "VALUE"));
  }
  if (operands.size() - 1 > want)
    return UsageError(base::StrCat(command, ": unexpected argument"), operands[want + 1]);
  if (want == 1) inv.value = operands[1];
  if (inv.command == Command::kPort) {
    uint32_t port = 0;
    if (!ParseDecimal(inv.value, 65535, &port)) {
      return UsageError("port: PORT must be a number from 1 to 65535, not", inv.value);
    }
  }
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

int Run(const std::vector<std::string>& args, const RunContext& setup, std::ostream& out,
        std::ostream& err) {
  base::Result<Invocation> inv = ParseArgs(args);
  if (!inv.ok()) {
    err << kProgramName << ": " << inv.status().message() << "\n"
        << "Try '" << kProgramName << " --help' for more information.\n";
    return kExitUsage;
  }
  switch (inv->action) {
    case Invocation::Action::kHelp:
      out << kUsage;
      out.flush();
      return out.good() ? kExitSuccess : kExitOutput;
    case Invocation::Action::kVersion:
      out << kProgramName << " " << telemetry::AgentVersion() << "\n";
      out.flush();
      return out.good() ? kExitSuccess : kExitOutput;
    case Invocation::Action::kRun: break;
  }
  return Runner(*inv, setup, out, err).Run();
}

}  // namespace ctl
