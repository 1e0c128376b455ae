/*
 * Compares two snapshots of the agent's status and turns the difference into a verdict and a
 * message. The first matching case returns, so their order matters: an unreadable snapshot, then a
 * registration that belongs to this call, then newer ones that cannot be attributed, and last no
 * new registration, where the agent's current port decides.
 */
#include "tools/port_outcome.h"

#include "platform/base/printable.h"
#include "platform/base/str_util.h"

namespace ctl {

PortOutcome JudgePortAnnouncement(std::string_view port, const base::Result<AgentView>& before,
                                  const base::Result<AgentView>& after) {
  // For messages only; the comparisons below use the raw `port`.
  const std::string p = base::Printable(port, 100);
  // Not being able to tell counts as failed.
  auto unknown = [&](std::string_view why) {
    return PortOutcome{true, base::StrCat("port ", p,
                                          ": announced, but whether the agent registered it "
                                          "cannot be told: ",
                                          why)};
  };
  if (!before.ok()) return unknown(before.status().message());
  if (!after.ok()) return unknown(after.status().message());

  const AgentEvent& was = before->registration;
  const AgentEvent& now = after->registration;
  // With no earlier registration this is 0, so number 1 counts as the next.
  const int64_t latest_before = was.present ? was.number : 0;
  // With 1 before, number 2 for this port qualifies. An unchanged number 3 qualifies only if it
  // was still running for this port before the call; a finished one predates it.
  const bool started_by_this_call =
      now.present && now.port == port &&
      (now.number == latest_before + 1 ||
       (now.number == latest_before && was.running && was.port == port));
  if (started_by_this_call) {
    // Checked before `ok`, which says nothing final while the registration runs.
    if (now.running) return unknown("its registration is still running");
    if (now.ok) {
      return PortOutcome{false, base::StrCat("agent port ", p,
                                             " announced and registered with the telemetry server",
                                             AttemptsText(now))};
    }
    return PortOutcome{true, base::StrCat("port ", p, ": the agent's registration failed",
                                          AttemptsText(now), ": ", base::Printable(now.result, 500),
                                          " (the agent keeps ", p, " as its port)")};
  }
  // Before 1, after 3: number 2 may have been this call's, but the view holds just the latest.
  // This applies even when number 3 is for the same port.
  if (now.present && now.number > latest_before) {
    return unknown(base::StrCat("other registrations ran meanwhile (the latest for port ",
                                base::Printable(now.port, 100),
                                "); see telemetry-agent-ctl status"));
  }
  // The call started no registration.
  if (after->agent_port == port) {
    // Holding the port is not enough: a failed last registration for it is still reported as a
    // failure.
    if (now.present && now.port == port && !now.ok) {
      return PortOutcome{true,
                         base::StrCat("port ", p,
                                      ": no registration was needed (it is the agent's port "
                                      "already), but its last registration, at ",
                                      now.time, ", failed: ", base::Printable(now.result, 500))};
    }
    return PortOutcome{false, base::StrCat("agent port ", p,
                                           " is the agent's port already: no registration was "
                                           "needed")};
  }
  if (after->agent_port.empty()) {
    return PortOutcome{true, base::StrCat("port ", p,
                                          ": ignored: the agent's own agent port is empty (not "
                                          "set yet at start-up, or emptied by an update), and "
                                          "while it is, an announcement changes nothing")};
  }
  // Reached when no newer registration exists and the agent holds a different port, for example
  // 8000 after announcing 8009.
  return PortOutcome{true,
                     base::StrCat("port ", p, ": the agent did not register it; its agent port is ",
                                  base::Printable(after->agent_port, 100))};
}

}  // namespace ctl
