/*
 * Runs JudgePortAnnouncement() for port 8009 over a table of before and after states, and compares
 * both the failed flag and the complete message. View() builds the states, and a row may hold an
 * error status in place of one. Because texts are matched whole, rewording a message in the code
 * under test means changing the rows here too.
 */
#include "tools/port_outcome.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace ctl {
namespace {

// The status file's view with the latest registration as given; number 0:
// none yet.
AgentView View(int64_t number, bool running, bool ok, std::string port, std::string agent_port,
               std::string result = "", int64_t attempts = 1, int64_t last_status = 200) {
  AgentView v;
  // Set before the early return, so a view without a registration can still carry an agent port.
  v.agent_port = std::move(agent_port);
  if (number == 0) return v;
  AgentEvent& r = v.registration;
  r.present = true;
  r.number = number;
  // Fixed, because the message about an earlier failed registration quotes it.
  r.time = "2026-12-15T10:00:02Z";
  r.running = running;
  r.ok = ok;
  r.port = std::move(port);
  r.result = std::move(result);
  // These two drive the wording in parentheses: 1 and 404 give "1 attempt, answered 404", while 5
  // and 0 give "5 attempts, the last without an answer".
  r.attempts = attempts;
  r.last_status = last_status;
  return v;
}

TEST(PortOutcomeTest, TheRegistrationThisCallStartedDecides) {
  struct Case {
    const char* name;
    // A Result rather than a plain view, so that the "no status file" row can pass a Status.
    base::Result<AgentView> before;
    base::Result<AgentView> after;
    bool failed;
    std::string text;
  };
  // Used both as the registration's result and inside the expected texts, which shows that the
  // reason reaches the message unaltered.
  const std::string refused = "telemetry server answered the registration with status 404";
  // The registration numbers select the branch. From 1 to 2 is this call's own registration; 3
  // staying 3 while running before is one the call waited for; 1 to 3 means others ran in between.
  // Where a finished registration keeps its number, the agent port decides: 8009 means nothing was
  // needed, empty means ignored, and 8000 means another port is held.
  const Case cases[] = {
      {"registered", View(1, false, true, "8000", "8000"),
       View(2, false, true, "8009", "8009", "yes"), false,
       "agent port 8009 announced and registered with the telemetry server (1 attempt, answered "
       "200)"},
      {"refused", View(1, false, true, "8000", "8000"),
       View(2, false, false, "8009", "8009", refused, 1, 404), true,
       "port 8009: the agent's registration failed (1 attempt, answered 404): " + refused +
           " (the agent keeps 8009 as its port)"},
      {"no answer after retries", View(1, false, true, "8000", "8000"),
       View(2, false, false, "8009", "8009", "Post \"https://h/x\": refused", 5, 0), true,
       "port 8009: the agent's registration failed (5 attempts, the last without an answer): "
       "Post \"https://h/x\": refused (the agent keeps 8009 as its port)"},
      // An announcement of the port being registered waits for that one.
      {"covered by the one under way", View(3, true, false, "8009", "8000", "", 0, 0),
       View(3, false, true, "8009", "8009", "yes", 2, 200), false,
       "agent port 8009 announced and registered with the telemetry server (2 attempts, the "
       "last answered 200)"},
      {"not needed", View(2, false, true, "8009", "8009"), View(2, false, true, "8009", "8009"),
       false, "agent port 8009 is the agent's port already: no registration was needed"},
      {"not needed, but the last one failed", View(2, false, false, "8009", "8009", refused),
       View(2, false, false, "8009", "8009", refused), true,
       "port 8009: no registration was needed (it is the agent's port already), but its last "
       "registration, at 2026-12-15T10:00:02Z, failed: " +
           refused},
      {"ignored", View(1, false, true, "", ""), View(1, false, true, "", ""), true,
       "port 8009: ignored: the agent's own agent port is empty (not set yet at start-up, or "
       "emptied by an update), and while it is, an announcement changes nothing"},
      {"replaced by a later port", View(1, false, true, "8000", "8000"),
       View(1, false, true, "8000", "8000"), true,
       "port 8009: the agent did not register it; its agent port is 8000"},
      {"others meanwhile", View(1, false, true, "8000", "8000"),
       View(3, false, true, "8010", "8010"), true,
       "port 8009: announced, but whether the agent registered it cannot be told: other "
       "registrations ran meanwhile (the latest for port 8010); see telemetry-agent-ctl status"},
      {"no status file", base::Status::Error("open /run/telemetry-agent/status.json: no such file"),
       View(2, false, true, "8009", "8009"), true,
       "port 8009: announced, but whether the agent registered it cannot be told: open "
       "/run/telemetry-agent/status.json: no such file"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same two checks.
    SCOPED_TRACE(c.name);
    PortOutcome o = JudgePortAnnouncement("8009", c.before, c.after);
    // EXPECT rather than ASSERT, so a wrong flag still lets the text be compared and the remaining
    // rows run.
    EXPECT_EQ(o.failed, c.failed);
    EXPECT_EQ(o.text, c.text);
  }
}

}  // namespace
}  // namespace ctl
