/*
 * Renders a gathered StatusReport in two forms: "name: value" lines for a person, and one JSON
 * object ending in a newline for a program. Nothing is read or asked here; both work only from the
 * report's fields, so what could not be learned has to show as unknown, as an error text or as
 * null. Both start with reachability and stop early for an agent that is not local, since the rest
 * comes from this host's files. The helpers append to a string the caller owns, and the JSON ones
 * depend on its last character to place commas.
 */
#include "tools/status_format.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/printable.h"
#include "platform/base/str_util.h"
#include "platform/json/json.h"

namespace ctl {

namespace {

// "2 files, 12 bytes"
std::string FilesAndBytes(const FolderCount& c) {
  return base::StrCat(c.files, c.files == 1 ? " file, " : " files, ", c.bytes, " bytes");
}

// The rescue folders: "none in A; 1 file, 300 bytes in B", then what to do
// with the files when there are any.
std::string RescueText(const std::vector<FolderCount>& folders) {
  std::string text;
  uint64_t files = 0;
  // A folder that could not be read is reported as unknown, not as empty. Adding its count to the
  // total is harmless, because CountRegularFiles leaves it at zero when it sets the error.
  for (const FolderCount& f : folders) {
    if (!text.empty()) text += "; ";
    if (!f.error.empty()) {
      base::StrAppend(&text, "unknown (", f.error, ")");
    } else if (f.files == 0) {
      base::StrAppend(&text, "none in ", f.dir);
    } else {
      base::StrAppend(&text, FilesAndBytes(f), " in ", f.dir);
    }
    files += f.files;
  }
  if (files > 0) {
    text +=
        " (telemetry-document-*.json: documents collected by this tool that could not be stored "
        "where asked; store each where it belongs, then delete it)";
  }
  return text;
}

// The rescue folders share one array, so each entry needs its directory to be told apart; the
// spool stands alone under its own key and goes without.
void AppendFolderJson(std::string* out, const FolderCount& c, bool with_dir) {
  *out += "{";
  if (with_dir) {
    *out += "\"dir\":";
    json::AppendQuoted(out, c.dir);
    *out += ",";
  }
  base::StrAppend(out, "\"files\":", c.files, ",\"bytes\":", c.bytes, ",\"error\":");
  json::AppendQuoted(out, c.error);
  *out += "}";
}

// What to do about an agent that no longer runs.
std::string NextStep(const StatusReport& r) {
  // The exit status means something only when the status file was read and records an exit;
  // without that, the advice can only point to the journal.
  if (!r.have_view || !r.view.exit.present) {
    return "journalctl -u telemetry-agent tells how it ended; the service starts it again 5 "
           "minutes after an end it did not ask for";
  }
  switch (r.view.exit.status) {
    case 0: return "it was stopped on request: systemctl start telemetry-agent";
    case 1:
      return "repair what the cause names (telemetry-agent-ctl check tests it), then systemctl "
             "restart telemetry-agent: the service does not restart it after status 1";
    case 32:
      return "run telemetry-agent-ctl check: it names the failing precondition; the service "
             "starts the agent again 5 minutes after it ended";
    default: return "journalctl -u telemetry-agent tells more";
  }
}

// A run still in progress is neither ok nor failed, so `running` is tested before `ok`. With time
// "T", port "8001" and result "refused", a failed event reads "T FAILED, port 8001: refused"; an
// empty time takes its space with it.
std::string EventText(const AgentEvent& e) {
  std::string out = base::StrCat(e.time, e.time.empty() ? "" : " ",
                                 e.running ? "running"
                                 : e.ok    ? "ok"
                                           : "FAILED");
  if (!e.port.empty()) base::StrAppend(&out, ", port ", e.port);
  if (!e.result.empty()) base::StrAppend(&out, ": ", base::Printable(e.result, 500));
  return out;
}

// An event that has not happened is null, which keeps it distinct from one with "ok":false.
// `with_port` adds the fields that matter for a registration only.
void AppendEventJson(std::string* out, const AgentEvent& e, bool with_port) {
  if (!e.present) {
    *out += "null";
    return;
  }
  *out += "{\"time\":";
  json::AppendQuoted(out, e.time);
  base::StrAppend(out, ",\"ok\":", e.ok ? "true" : "false");
  if (with_port) {
    *out += ",\"port\":";
    json::AppendQuoted(out, e.port);
    base::StrAppend(out, ",\"number\":", e.number, ",\"running\":", e.running ? "true" : "false",
                    ",\"attempts\":", e.attempts, ",\"lastStatus\":", e.last_status);
  }
  *out += ",\"result\":";
  json::AppendQuoted(out, e.result);
  *out += "}";
}

// Gives for example "A 2, B 1". An empty list is worded as "none listed", so callers check
// `reachable` first: an agent that did not answer has no rows either.
std::string CallsText(const StatusReport& r) {
  std::string calls;
  for (const auto& [name, count] : r.calls) {
    base::StrAppend(&calls, calls.empty() ? "" : ", ", name, " ", count);
  }
  return calls.empty() ? std::string("none listed") : calls;
}

// ,"calls":{...}, or null while the agent is not reachable.
void AppendCallsJson(std::string* out, const StatusReport& r) {
  *out += ",\"calls\":";
  if (!r.reachable) {
    *out += "null";
    return;
  }
  *out += "{";
  for (const auto& [name, count] : r.calls) {
    // A comma is due unless the brace was just written; after a member the last character is a
    // digit of its count.
    if (out->back() != '{') *out += ",";
    json::AppendQuoted(out, name);
    base::StrAppend(out, ":", count);
  }
  *out += "}";
}

void AppendExitJson(std::string* out, const AgentExit& e) {
  if (!e.present) {
    *out += "null";
    return;
  }
  *out += "{\"time\":";
  json::AppendQuoted(out, e.time);
  base::StrAppend(out, ",\"status\":", e.status, ",\"cause\":");
  json::AppendQuoted(out, e.cause);
  *out += "}";
}

// Writes string values only; callers write numbers, booleans and nested values themselves, with
// their own leading comma. `out` must not be empty, and the object being filled must be the
// innermost one open.
void AppendMember(std::string* out, std::string_view key, std::string_view value) {
  if (out->back() != '{') *out += ",";
  json::AppendQuoted(out, key);
  *out += ":";
  json::AppendQuoted(out, value);
}

}  // namespace

std::string FormatStatusText(const StatusReport& r) {
  std::string out;
  auto line = [&out](std::string_view name, std::string_view value) {
    base::StrAppend(&out, name, ": ", value, "\n");
  };
  line("agent", r.reachable ? base::StrCat("reachable at ", r.address)
                            : base::StrCat("not reachable at ", r.address, ": ",
                                           base::Printable(r.unreachable_reason, 300)));
  if (!r.local) {
    // Only what the agent there answers.
    if (r.reachable) line("calls", CallsText(r));
    line("tool version", r.tool_version);
    return out;
  }
  // Used only when the process is found not running: an exit recorded in the status file is not
  // shown for an agent whose lock is still held.
  const bool ended = r.have_view && r.view.exit.present;
  std::string process;
  switch (r.process) {
    case StatusReport::Process::kRunning:
      process = r.pid > 0 ? base::StrCat("running, pid ", r.pid) : "running";
      break;
    case StatusReport::Process::kNotRunning:
      if (ended) {
        process = base::StrCat("not running since ", r.view.exit.time, ", exit status ",
                               r.view.exit.status);
      } else if (!r.last_written.empty()) {
        process = base::StrCat("not running: it ended without a word after ", r.last_written,
                               ", when it last wrote its status file or log (killed, or a "
                               "signal it does not handle)");
      } else {
        process = "not running";
      }
      break;
    case StatusReport::Process::kUnknown: process = "unknown"; break;
  }
  if (!r.process_note.empty()) base::StrAppend(&process, " (", r.process_note, ")");
  line("process", process);
  if (r.process == StatusReport::Process::kNotRunning) {
    if (ended) line("cause", base::Printable(r.view.exit.cause, 500));
    line("next step", NextStep(r));
  }
  if (r.phase.empty()) {
    line("phase", "unknown");
  } else if (r.phase_source == "log") {
    line("phase", base::StrCat(r.phase, " (log: ", r.log_line, ")"));
  } else if (r.process == StatusReport::Process::kNotRunning) {
    line("phase", base::StrCat(r.phase, " (the status file of an agent that no longer runs)"));
  } else {
    line("phase", r.phase);
  }
  // The error comes first because GatherStatus copies the GUID even when the configuration could
  // not be read or decoded; an empty one would then wrongly read as "none yet".
  line("guid", !r.conf_error.empty() ? base::StrCat("unknown (", r.conf_error, ")")
               : r.guid.empty()      ? std::string("none yet")
                                     : base::Printable(r.guid, 100));
  // The quotes make an empty value visible as "".
  line("opt-in", r.conf_error.empty() ? base::StrCat("\"", base::Printable(r.opt_in, 100), "\"")
                                      : std::string("unknown"));
  if (r.agent_port.empty()) {
    line("agent port", "unknown");
  } else if (r.agent_port_source == "agent") {
    line("agent port", base::Printable(r.agent_port, 100));
  } else {
    line("agent port", base::StrCat(base::Printable(r.agent_port, 100), " (configured in ",
                                    r.agent_port_source, ")"));
  }
  line("spool", r.spool.error.empty()
                    ? base::StrCat(FilesAndBytes(r.spool), " waiting in ", r.spool.dir)
                    : base::StrCat("unknown (", r.spool.error, ")"));
  line("rescue files", RescueText(r.rescue));
  line("calls", r.reachable ? CallsText(r) : "unknown (the agent is not reachable)");
  const std::string no_view = base::StrCat("unknown (", r.view_note, ")");
  // Keeps two cases apart: without a view nothing is known and the reason is given, while a view
  // lacking the event means it has not happened yet.
  auto event = [&](std::string_view name, const AgentEvent& e) {
    if (!r.have_view) return line(name, no_view);
    line(name, e.present ? EventText(e) : std::string("none yet"));
  };
  event("last discovery", r.view.discovery);
  // Attempts are added only to a registration that is present; the other branch leaves both
  // missing cases to `event`.
  if (r.have_view && r.view.registration.present) {
    line("last registration", EventText(r.view.registration) + AttemptsText(r.view.registration));
  } else {
    event("last registration", r.view.registration);
  }
  if (r.have_view) {
    line("agent version",
         base::StrCat(base::Printable(r.view.version, 100), ", started ", r.view.started));
  } else {
    line("agent version", no_view);
  }
  line("tool version", r.tool_version);
  return out;
}

std::string FormatStatusJson(const StatusReport& r) {
  std::string out = "{";
  AppendMember(&out, "tool", r.tool_version);
  AppendMember(&out, "address", r.address);
  // Written directly because AppendMember would quote the boolean. The "error" that follows is an
  // empty string when the agent was reached.
  base::StrAppend(&out, ",\"reachable\":", r.reachable ? "true" : "false");
  AppendMember(&out, "error", r.unreachable_reason);
  // For an agent elsewhere the members about this host are left out altogether, not set to null.
  if (!r.local) {
    AppendCallsJson(&out, r);
    out += "}\n";
    return out;
  }
  switch (r.process) {
    case StatusReport::Process::kRunning: AppendMember(&out, "process", "running"); break;
    case StatusReport::Process::kNotRunning: AppendMember(&out, "process", "stopped"); break;
    case StatusReport::Process::kUnknown: AppendMember(&out, "process", "unknown"); break;
  }
  // Zero stands for a pid that is not known, also while the process is running.
  base::StrAppend(&out, ",\"pid\":", r.pid);
  AppendMember(&out, "phase", r.phase);
  AppendMember(&out, "phaseSource", r.phase_source);
  // Can be filled even when "phaseSource" is "status file": GatherStatus restores the phase and
  // its source after reading the log, but keeps the line.
  AppendMember(&out, "log", r.log_line);
  // Unlike in the text form, "guid" and "optIn" are given as they stand beside an error, so a
  // reader has to look at "confError" before taking an empty value as unset.
  AppendMember(&out, "guid", r.guid);
  AppendMember(&out, "optIn", r.opt_in);
  AppendMember(&out, "confError", r.conf_error);
  AppendMember(&out, "agentPort", r.agent_port);
  out += ",\"spool\":";
  AppendFolderJson(&out, r.spool, false);
  AppendCallsJson(&out, r);
  out += ",\"discovery\":";
  AppendEventJson(&out, r.have_view ? r.view.discovery : AgentEvent{}, false);
  out += ",\"registration\":";
  AppendEventJson(&out, r.have_view ? r.view.registration : AgentEvent{}, true);
  AppendMember(&out, "version", r.have_view ? r.view.version : "");
  AppendMember(&out, "started", r.have_view ? r.view.started : "");
  out += ",\"exit\":";
  AppendExitJson(&out, r.have_view ? r.view.exit : AgentExit{});
  AppendMember(&out, "lastWritten", r.last_written);
  out += ",\"rescue\":[";
  for (const FolderCount& f : r.rescue) {
    // The opening bracket plays the part the brace plays for members: only the first folder
    // follows it directly.
    if (out.back() != '[') out += ",";
    AppendFolderJson(&out, f, true);
  }
  out += "]}\n";
  return out;
}

}  // namespace ctl
