/*
 * Carries out one command line and turns its outcome into an exit status. Run parses the
 * arguments, answers help and version itself and leaves the commands to a Runner. There, status
 * and check gather their own reports, while collect, opt-in and port share one path: dial the
 * agent, make one call, sort out the failures, then act on the reply. For collect the order
 * matters, because the agent deletes what it hands over: the output is opened before the call, and
 * the connection is closed in order only when the document has been dealt with. Results go to
 * `out` or the document's sink, messages to `err`.
 */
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
#include "telemetry/agent/records/record_schemas.h"
#include "telemetry/common/version.h"
#include "tools/agent_view.h"
#include "tools/document_sink.h"
#include "tools/port_outcome.h"
#include "tools/rpc_client.h"
#include "tools/status.h"
#include "tools/status_format.h"

namespace ctl {

namespace {

// The run identifier sent with a collection. The agent does not use it; the
// agent's other peers send 1 as well.
constexpr uint64_t kRunId = 1;

// The names as typed on the command line, for use in messages. Without a default label the
// compiler can point out a command that was added to the enum but not here.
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

// Whether a collected document holds entries: its "Telemetry" is a list,
// not null. A document without entries holds the GUID and the time only,
// so a large one has entries and is not read again.
bool HasEntries(std::string_view document) {
  constexpr size_t kMostBytesWithoutEntries = 64 * 1024;
  if (document.size() > kMostBytesWithoutEntries) return true;
  // A list fails to decode as text; null and a missing member store nothing.
  const json::Field fields[] = {json::Field::String("Telemetry", nullptr)};
  // With "Telemetry": null the read succeeds and the answer is false; with a list it fails and the
  // answer is true. A read that fails for another reason also counts as having entries, so such a
  // document is delivered rather than passed over.
  return !json::ReadRecord(document, json::Record{"main.TelemetryData", fields}).ok();
}

// Runs one parsed command. It keeps references to all it is given, so the Invocation, the context
// and both streams must outlive it.
class Runner {
 public:
  Runner(const Invocation& inv, const RunContext& setup, std::ostream& out, std::ostream& err)
      : inv_(inv), setup_(setup), out_(out), err_(err) {}

  // Returns the exit status. Each early return below destroys the client without CloseInOrder, and
  // that is what resets the connection, so a new return after the call has to choose deliberately
  // between the two endings.
  int Run() {
    switch (inv_.command) {
      case Command::kStatus: return Status();
      case Command::kCheck: return Check();
      case Command::kCollect:
      case Command::kOptIn:
      case Command::kPort: break;
    }
    // Stays null for opt-in and port; the code below uses it only where the command is collect.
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
    // 0 when no --timeout was given, which means waiting without a limit.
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
    // The error is only a placeholder until the file is read. That read has to come before the
    // call: the agent rewrites the file before it answers, and the earlier state is needed to tell
    // a new registration from an old one.
    base::Result<AgentView> before = base::Status::Error("not read");
    if (port_outcome_visible) before = ReadAgentView();

    gob::Record reply(agent::RPCRespSchema());
    base::Result<CallResult> result = Call(**client, &reply);
    // Taken before the reply is examined, so that the time spent on decoding it counts as time
    // since the document arrived.
    const auto received = std::chrono::steady_clock::now();
    // Failures come in three layers. Here no usable reply came back; next, result->error is an
    // error the call itself returned; last, resp.Err marks a reply that reports a failure. The
    // first means the agent is unreachable, the other two that the agent failed.
    if (!result.ok()) {
      std::string message =
          base::StrCat("no usable answer from the agent at ", base::Printable(inv_.address, 256),
                       ": ", result.status().message());
      // The cause is recognised by the end of its text, so this has to change together with the
      // wording of the client's timeout error.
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
    // With neither an error code nor a message in the reply, the numeric response code is all
    // there is to show.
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
        // The note about missing entries follows only when the document was written; otherwise the
        // status of the delivery stands.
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
      // The client goes along with the document for two reasons: the document lies in the client's
      // buffer, and how the connection ends depends on whether the delivery succeeds. That is why
      // CloseInOrder is not called here.
      return DeliverDocument(MakeDelivery(document, received, sink.get(), client->get()), err_);
    }
    // Nothing more to hand over. (Any other way out resets the connection,
    // which tells a collecting agent that its reply did not arrive.)
    (*client)->CloseInOrder();
    switch (inv_.command) {
      // Collect gets this far only with an empty document, as both cases with a document have
      // returned above.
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
        // Reads the status file a second time, now that the agent has answered, and judges the
        // announcement by the difference from `before`. A failed read is handed over as well, as a
        // result without a view.
        PortOutcome outcome = JudgePortAnnouncement(inv_.value, before, ReadAgentView());
        if (outcome.failed) {
          // The call itself succeeded, yet the registration it started did not, so the exit status
          // still reports a failure of the agent.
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
  // Bundles what a delivery needs. The document, sink and client are borrowed, so the Delivery
  // must not outlive them. The order of rescue_dirs counts: the regular folder comes first, then
  // the fallback.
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

  // A refused connection usually means that nothing listens on the port, so the message then adds
  // a hint. It is recognised by the end of the error text.
  std::string UnreachableMessage(const base::Status& status) const {
    std::string message = base::StrCat("cannot reach the agent at ",
                                       base::Printable(inv_.address, 256), ": ", status.message());
    if (message.ends_with("connection refused")) message += " (is the telemetry agent running?)";
    return message;
  }

  // Pairs each command with its remote method and the schema of its argument; the reply has the
  // same schema for all of them. Opt-in value and port are sent as the text from the command line.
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
    // Names the file in front of a parse error, as the parser is given only the text.
    if (!view.ok()) {
      return base::Status::Error(
          base::StrCat(setup_.paths.status_file, ": ", view.status().message()));
    }
    return view;
  }

  int Status() {
    StatusOptions options;
    options.address = inv_.address;
    // Compares the addresses as text, without resolving them: another spelling of the same address
    // counts as an agent elsewhere, and the report is then limited to what that agent answers.
    options.local = inv_.address == setup_.local_address;
    options.paths = setup_.paths;
    // Without --timeout the default in StatusOptions stays in force.
    if (inv_.timeout.count() > 0) options.limit = inv_.timeout;
    options.tool_version = std::string(telemetry::AgentVersion());
    StatusReport report = GatherStatus(*setup_.env, options);
    out_ << (inv_.json ? FormatStatusJson(report) : FormatStatusText(report));
    // A report that could not be written outweighs what it says: the output error is returned even
    // when the agent was unreachable.
    if (int status = FlushOut(); status != kExitSuccess) return status;
    return report.reachable ? kExitSuccess : kExitUnreachable;
  }

  int Check() {
    // A copy, because the paths and limits are adjusted for this run while the context stays as it
    // is.
    CheckOptions options = setup_.check;
    options.paths = setup_.paths;
    if (inv_.timeout.count() > 0) BoundWaits(inv_.timeout, &options);
    bool passed = true;
    RunChecks(*setup_.env, options, [&](const CheckLine& line) {
      out_ << FormatCheckLine(line) << '\n';
      // Flushed line by line, so that finished checks are visible while a later one is still
      // waiting for a server.
      out_.flush();
      // A skipped check counts against the result too, since its precondition was not shown to
      // hold.
      if (line.verdict != CheckLine::Verdict::kOk) passed = false;
    });
    if (int status = FlushOut(); status != kExitSuccess) return status;
    return passed ? kExitSuccess : kExitCheckFailed;
  }

  // A stream keeps its error state once a write has failed, so this one test at the end also
  // catches failures of earlier output.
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

// Parses first, so a usage error is reported before any file or connection is touched. Help and
// version go to `out` and are flushed and tested, so that a closed standard output shows in the
// exit status.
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
      out << UsageText();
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
