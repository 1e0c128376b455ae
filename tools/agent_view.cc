/*
 * Turns the JSON text of the agent's status file into an AgentView, and puts the attempts of a
 * registration into words. ParseAgentView ties JSON member names to places in the view through
 * nested tables, and a single ReadRecord call then fills them. AttemptsText works on the
 * registration event of such a view.
 */
#include "tools/agent_view.h"

#include "platform/base/str_util.h"
#include "platform/json/json.h"

namespace ctl {

base::Result<AgentView> ParseAgentView(std::string_view text) {
  // The tables below hold pointers into this view and to each other, so all of them must stay in
  // place until ReadRecord has returned. On an error the partly filled view is dropped.
  AgentView v;
  const json::Field discovery_fields[] = {json::Field::String("time", &v.discovery.time),
                                          json::Field::Bool("ok", &v.discovery.ok),
                                          json::Field::String("result", &v.discovery.result)};
  const json::Record discovery{"status.Discovery", discovery_fields};
  const json::Field registration_fields[] = {
      json::Field::Int64("number", &v.registration.number),
      json::Field::String("time", &v.registration.time),
      json::Field::Bool("running", &v.registration.running),
      json::Field::Bool("ok", &v.registration.ok),
      json::Field::String("port", &v.registration.port),
      json::Field::Int64("attempts", &v.registration.attempts),
      json::Field::Int64("lastStatus", &v.registration.last_status),
      json::Field::String("result", &v.registration.result)};
  const json::Record registration{"status.Registration", registration_fields};
  const json::Field exit_fields[] = {json::Field::String("time", &v.exit.time),
                                     json::Field::Int64("status", &v.exit.status),
                                     json::Field::String("cause", &v.exit.cause)};
  const json::Record exit{"status.Exit", exit_fields};
  const json::Field fields[] = {
      json::Field::String("version", &v.version),
      json::Field::Int64("pid", &v.pid),
      json::Field::String("started", &v.started),
      json::Field::String("phase", &v.phase),
      json::Field::Object("discovery", &discovery, &v.discovery.present),
      json::Field::Object("registration", &registration, &v.registration.present),
      json::Field::String("agentPort", &v.agent_port),
      json::Field::Object("exit", &exit, &v.exit.present)};
  base::Status s = json::ReadRecord(text, json::Record{"status.Status", fields});
  if (!s.ok()) return s;
  return v;
}

std::string AttemptsText(const AgentEvent& e) {
  if (e.attempts == 0) return e.running ? " (its first attempt under way)" : "";
  // For example 2 attempts, not running, last status 503 give " (2 attempts, the last answered
  // 503)"; 3 attempts, still running, status 0 give " (3 attempts so far, the last without an
  // answer)".
  std::string out = base::StrCat(" (", e.attempts, e.attempts == 1 ? " attempt" : " attempts");
  if (e.running) out += " so far";
  if (e.last_status != 0) {
    base::StrAppend(&out, e.attempts == 1 ? ", answered " : ", the last answered ", e.last_status);
  } else {
    out += e.attempts == 1 ? ", no answer" : ", the last without an answer";
  }
  return out + ")";
}

}  // namespace ctl
