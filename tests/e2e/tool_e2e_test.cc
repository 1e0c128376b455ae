// The operator tool, unchanged, against the shipped agent in its world
// (sandbox.sh): a collection to each kind of target with the agent's files
// checked afterwards, status while serving and while discovering, and check
// with one fault at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/env/test_env.h"
#include "tests/e2e/agent_e2e_fixture.h"
#include "tests/util/silent_listener.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kDataFiles = 300;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line of `text` that starts with `prefix`, or "".
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ToolE2eTest : public AgentE2eTest {
 protected:
  std::string RunDir() { return world().root() + "/world/run"; }
  std::string Ctl() { return BuiltBinary("tools/telemetry-agent-ctl"); }

  // Runs a bash command line in the sandbox.
  Finished Bash(const std::string& command) {
    return RunToEnd({"/bin/bash", "-c", command}, RunDir(), "bash", 60s);
  }

  // Enough files for a document far beyond a pipe's buffer.
  void DropDataFiles() {
    const std::string padding(300, 'x');
    for (int i = 0; i < kDataFiles; ++i) {
      env::WriteTestFile(world().paths().data_dir + "svc" + std::to_string(i) + ".json",
                         R"({"UMXService":"svc)" + std::to_string(i) +
                             R"(","timestamp":1700000000,"padding":")" + padding + "\"}");
    }
  }

  size_t SpoolFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(world().paths().data_dir)) {
      (void)e;
      ++n;
    }
    return n;
  }

  // The tool's files in both rescue folders: the package's, then the
  // system's.
  std::vector<std::string> RescueFiles() {
    std::vector<std::string> files;
    for (const std::string& dir :
         {world().paths().rescue_dir, world().paths().rescue_fallback_dir}) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("telemetry-document-")) {
          files.push_back(e.path().string());
        }
      }
    }
    return files;
  }
};

// Each kind of target: a regular file gets the document; what cannot take
// it is refused before the agent is asked, so the agent keeps its files; a
// target that fails while the document is written gets it rescued in the
// package's rescue folder (here the sandbox's), and only then may the agent
// delete.
TEST_F(ToolE2eTest, CollectToEachKindOfTarget) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string run = RunDir();
  ASSERT_EQ(Bash("set -e; mkdir " + run + "/ro " + run + "/small; mount -t tmpfs -o ro ro " + run +
                 "/ro; mount -t tmpfs -o size=16k small " + run + "/small; mkfifo " + run +
                 "/fifo; ln -s /proc/self/fd/1 " + run + "/link")
                .status,
            0);
  const std::string ctl = Ctl();

  struct Case {
    const char* name;
    std::string command;
    int status;
    std::string err;       // part of standard error
    std::string document;  // the file that holds it, "rescue", or "" (not collected)
  };
  const Case cases[] = {
      {"regular file", ctl + " collect -o " + run + "/doc.json", 0, "", run + "/doc.json"},
      {"missing folder", ctl + " collect -o " + run + "/missing/doc.json", 4,
       "create " + run + "/missing/doc.json: no such file or directory; nothing was collected", ""},
      {"read-only folder", ctl + " collect -o " + run + "/ro/doc.json", 4,
       "create " + run + "/ro/doc.json: read-only file system; nothing was collected", ""},
      {"device", ctl + " collect -o /dev/full", 4,
       "/dev/full is a device (--write-through writes into it); nothing was collected", ""},
      {"FIFO", ctl + " collect -o " + run + "/fifo", 4,
       run + "/fifo is a FIFO (--write-through writes into it)", ""},
      {"link", ctl + " collect -o " + run + "/link", 4, run + "/link is a symbolic link", ""},
      {"standard output closed early",
       ctl + " collect | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}", 5,
       "cannot write the document to standard output: write standard output: broken pipe; it is "
       "saved in /var/opt/tamrik/telemetry/rescue/telemetry-document-",
       "rescue"},
      {"full disk", ctl + " collect -o " + run + "/small/doc.json", 5,
       "no space left on device; it is saved in /var/opt/tamrik/telemetry/rescue/"
       "telemetry-document-",
       "rescue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropDataFiles();
    Finished f = Bash(c.command);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_THAT(f.err, HasSubstr(c.err));
    if (c.document.empty()) {
      EXPECT_EQ(SpoolFiles(), static_cast<size_t>(kDataFiles)) << "the agent keeps its files";
      EXPECT_TRUE(RescueFiles().empty());
      continue;
    }
    std::string document;
    if (c.document == "rescue") {
      std::vector<std::string> rescued = RescueFiles();
      ASSERT_EQ(rescued.size(), 1u);
      document = env::ReadTestFile(rescued[0]);
      struct stat st;
      ASSERT_EQ(::stat(rescued[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      std::filesystem::remove(rescued[0]);
    } else {
      document = env::ReadTestFile(c.document);
    }
    EXPECT_EQ(Count(document, "\"UMXService\": \"svc"), static_cast<size_t>(kDataFiles));
    EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }, 10s)) << SpoolFiles() << " left";
  }
  // The special files stayed what they were, and nothing was left behind.
  struct stat st;
  ASSERT_EQ(::lstat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(::lstat((run + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((run + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Bash("ls -A " + run + "/small").out, "");
}

// The agent deletes the collected files once it counts the collection
// delivered: on an in-order close, or when its 10-second confirmation wait
// passes without a reset. The tool's reader (a pager) takes nothing here,
// so the tool holds the document while the agent waits. Interrupted or
// killed, the tool resets the connection and the agent keeps the files;
// once the tool has saved the document (after 3 s), the rescue file holds
// it whole; with nowhere to save it, the tool resets within the agent's
// wait. (A signal that comes late finds the document saved: that counts
// too.)
TEST_F(ToolE2eTest, InterruptedKilledOrStalledCollectionLosesNothing) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string run = RunDir();
  const std::string fifo = run + "/reader";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto not_delivered = [&] {
    const std::vector<std::string> log = world().LogMessages();
    return std::count_if(log.begin(), log.end(), [](const std::string& m) {
      return m.starts_with("Collection not delivered: ");
    });
  };
  struct Case {
    const char* name;
    int signo;  // 0: none, the reader goes away instead
    enum { kAtOnce, kOnceSaved, kNowhereToSave } when;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, Case::kAtOnce},
      {"SIGTERM", SIGTERM, Case::kAtOnce},
      {"SIGKILL", SIGKILL, Case::kAtOnce},
      {"SIGINT once saved", SIGINT, Case::kOnceSaved},
      {"nowhere to save it", 0, Case::kNowhereToSave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropDataFiles();
    const long before = not_delivered();
    if (c.when == Case::kNowhereToSave) {
      ASSERT_EQ(Bash("mount -t tmpfs -o ro nowhere /var/opt/tamrik/telemetry/rescue && mount -t "
                     "tmpfs -o ro nowhere /var/tmp")
                    .status,
                0);
    }
    base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    Child tool({"/bin/bash", "-c", "exec " + Ctl() + " collect >" + fifo}, run, "collect");
    // Output comes only once the whole reply is in.
    pollfd p{reader.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "no output";
    switch (c.when) {
      case Case::kAtOnce: break;
      case Case::kOnceSaved:
        EXPECT_TRUE(WaitUntil(
            [&] { return tool.Stderr().find(" is also saved in ") != std::string::npos; }, 20s))
            << tool.Stderr();
        break;
      case Case::kNowhereToSave:
        EXPECT_TRUE(WaitUntil(
            [&] { return tool.Stderr().find("connection was reset") != std::string::npos; }, 20s))
            << tool.Stderr();
        reader.Reset();
        break;
    }
    if (c.signo != 0) tool.Signal(c.signo);
    EXPECT_EQ(tool.Wait(30s), c.signo != 0 ? 128 + c.signo : 4) << tool.Stderr();
    reader.Reset();
    if (c.when == Case::kNowhereToSave) {
      ASSERT_EQ(Bash("umount /var/tmp && umount /var/opt/tamrik/telemetry/rescue").status, 0);
    }

    const std::vector<std::string> rescued = RescueFiles();
    if (c.when == Case::kOnceSaved || !rescued.empty()) {
      ASSERT_EQ(rescued.size(), 1u);
      EXPECT_EQ(Count(env::ReadTestFile(rescued[0]), "\"UMXService\": \"svc"),
                static_cast<size_t>(kDataFiles));
      std::filesystem::remove(rescued[0]);
      EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }, 20s)) << SpoolFiles() << " left";
    } else {
      EXPECT_TRUE(WaitUntil([&] { return not_delivered() == before + 1; }, 20s));
      EXPECT_EQ(SpoolFiles(), static_cast<size_t>(kDataFiles)) << "the agent keeps its files";
    }
  }
}

// Rescue files: root's tool saves them in the package's folder, which the
// agent, confined as its unit confines it, counts on its metrics page; a
// user who cannot write there gets the system's folder, out of the
// agent's sight. status shows both; the agent leaves them where they are.
TEST_F(ToolE2eTest, RescueFilesOnStatusAndOnTheConfinedAgentsMetrics) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp(/*confined=*/true));
  // A copy of the tool that any user can run.
  ASSERT_EQ(Bash("set -e; install -d -m 0755 /var/tmp/bin; install -m 0755 " + Ctl() +
                 " /var/tmp/bin/telemetry-agent-ctl")
                .status,
            0);
  struct Case {
    const char* who;
    std::string run_as;  // in front of the tool
    std::string folder;
  };
  const Case cases[] = {
      {"root", "", "/var/opt/tamrik/telemetry/rescue/"},
      {"another user", "setpriv --reuid=65534 --regid=65534 --clear-groups ", "/var/tmp/"},
  };
  std::vector<size_t> sizes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    DropDataFiles();
    Finished f = Bash(c.run_as +
                      "/var/tmp/bin/telemetry-agent-ctl collect | head -c 100 >/dev/null; exit "
                      "${PIPESTATUS[0]}");
    EXPECT_EQ(f.status, 5) << f.err;
    EXPECT_THAT(f.err, HasSubstr("; it is saved in " + c.folder + "telemetry-document-"));
    EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }, 10s)) << SpoolFiles() << " left";
    const size_t at = f.err.find(c.folder + "telemetry-document-");
    ASSERT_NE(at, std::string::npos);
    const std::string shown = f.err.substr(at, f.err.find('\n', at) - at);
    sizes.push_back(std::filesystem::file_size(world().root() + shown));
  }
  ASSERT_EQ(sizes.size(), 2u);

  Finished status = world().Ctl({"status"});
  EXPECT_EQ(LineStartingWith(status.out, "rescue files: "),
            "rescue files: 1 file, " + std::to_string(sizes[0]) +
                " bytes in /var/opt/tamrik/telemetry/rescue/; 1 file, " + std::to_string(sizes[1]) +
                " bytes in /var/tmp/ (telemetry-document-*.json: documents collected by this tool "
                "that could not be stored where asked; store each where it belongs, then delete "
                "it)")
      << status.out;
  Finished scraped = world().GoPeer({"metrics"});
  ASSERT_EQ(scraped.status, 0) << scraped.err;
  EXPECT_THAT(scraped.out, HasSubstr("\ntelemetry_agent_rescue_files 1\n"));
  EXPECT_THAT(scraped.out,
              HasSubstr("\ntelemetry_agent_rescue_bytes " + std::to_string(sizes[0]) + "\n"));
  EXPECT_EQ(RescueFiles().size(), 2u) << "the agent leaves them alone";
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// While serving: reachable, with the agent's GUID, opt-in, spool and call
// counts, and nothing changed by asking.
TEST_F(ToolE2eTest, StatusWhileServing) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  env::WriteTestFile(world().paths().data_dir + "a.json", "12345");
  env::WriteTestFile(world().paths().data_dir + "b.json", "1234567");
  Finished serving = world().Ctl({"status"});
  EXPECT_EQ(serving.status, 0) << serving.err;
  const std::string& out = serving.out;
  EXPECT_EQ(LineStartingWith(out, "agent: "), "agent: reachable at 127.0.0.1:65302") << out;
  const std::string conf = world().TelemetryConf();
  const std::string guid_line = LineStartingWith(out, "guid: ");
  ASSERT_GT(guid_line.size(), 6u) << out;
  EXPECT_THAT(conf, HasSubstr("\"guid\": \"" + guid_line.substr(6) + "\"")) << out;
  EXPECT_EQ(LineStartingWith(out, "opt-in: "), "opt-in: \"yes\"") << out;
  EXPECT_EQ(LineStartingWith(out, "spool: "),
            "spool: 2 files, 12 bytes waiting in /var/opt/tamrik/telemetry/data/")
      << out;
  EXPECT_EQ(LineStartingWith(out, "calls: "),
            "calls: GetTelemetryHandler 0, TelemetryOptInHandler 0, UpdateAgentConfig 0")
      << out;
  EXPECT_EQ(LineStartingWith(out, "agent port: ").substr(0, 16), "agent port: 8000") << out;
  EXPECT_THAT(out, HasSubstr("\ntool version: "));
  // Read only: nothing collected, nothing counted.
  EXPECT_EQ(SpoolFiles(), 2u);
  EXPECT_EQ(world().Ctl({"status", "--json"}).status, 0);
  EXPECT_THAT(world().GoPeer({"debug"}).out, HasSubstr("row=GetTelemetryHandler"));
  EXPECT_THAT(world().GoPeer({"debug"}).out,
              HasSubstr("row=TelemetryOptInHandler(OptInReq, *RPCResp) calls=0"));
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// A port announcement tells how the registration it started ended: refused
// by the telemetry server (the reason, a failing status), registered, or not
// needed (and then whether the last one of that port failed).
TEST_F(ToolE2eTest, PortAnnouncementTellsHowItsRegistrationEnded) {
  if (RanInSandbox()) return;
  WorldOptions options;
  options.answers = {R"(200 {"opt-in":"yes"})", R"(404 {"error":"unknown server"})"};
  ASSERT_NO_FATAL_FAILURE(StartWorld(options));
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  const std::string refused =
      "port 8009: the agent's registration failed (1 attempt, answered 404): telemetry server "
      "answered the registration with status 404";

  Finished port = world().Ctl({"port", "8009"});
  EXPECT_EQ(port.status, 1);
  EXPECT_EQ(port.out, "");
  EXPECT_EQ(port.err, "telemetry-agent-ctl: " + refused + " (the agent keeps 8009 as its port)\n");
  port = world().Ctl({"port", "8009"});
  EXPECT_EQ(port.status, 1);
  EXPECT_THAT(port.err, HasSubstr("port 8009: no registration was needed (it is the agent's port "
                                  "already), but its last registration, at "));
  port = world().Ctl({"port", "8010"});
  EXPECT_EQ(port.status, 0) << port.err;
  EXPECT_EQ(port.out,
            "agent port 8010 announced and registered with the telemetry server (1 attempt, "
            "answered 200)\n");
  port = world().Ctl({"port", "8010"});
  EXPECT_EQ(port.status, 0) << port.err;
  EXPECT_EQ(port.out, "agent port 8010 is the agent's port already: no registration was needed\n");
  EXPECT_EQ(world().Registrations().size(), 3u);

  Finished status = world().Ctl({"status"});
  EXPECT_THAT(LineStartingWith(status.out, "last registration: "),
              ::testing::EndsWith(" ok, port 8010: yes (1 attempt, answered 200)"))
      << status.out;
  ASSERT_NO_FATAL_FAILURE(ExpectOrderlyShutdownOn(SIGTERM));
}

// While discovering the agent is not reachable (the endpoint starts only
// after discovery); the phase says why.
TEST_F(ToolE2eTest, StatusWhileDiscovering) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld(NoTelemetryServerNamed()));
  const std::string pid_file = world().paths().pid_file;
  world().StartAgent();
  ASSERT_TRUE(world().WaitForLog("going to sleep for 120 seconds.", 60s));
  Finished discovering = world().Ctl({"status"});
  EXPECT_EQ(discovering.status, 3);
  EXPECT_EQ(LineStartingWith(discovering.out, "agent: "),
            "agent: not reachable at 127.0.0.1:65302: dial tcp 127.0.0.1:65302: connect: "
            "connection refused")
      << discovering.out;
  EXPECT_EQ(LineStartingWith(discovering.out, "phase: ").substr(0, 18), "phase: discovering")
      << discovering.out;
  if (std::filesystem::exists(pid_file)) {
    // The agent holds its pid file locked.
    EXPECT_EQ(LineStartingWith(discovering.out, "process: "),
              "process: running, pid " + std::to_string(world().agent().pid()))
        << discovering.out;
  }
  EXPECT_EQ(LineStartingWith(discovering.out, "calls: "),
            "calls: unknown (the agent is not reachable)");
}

// check in the standard world passes; each fault fails its own line.
TEST_F(ToolE2eTest, CheckFindsOneFaultAtATime) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  const std::string run = RunDir();
  const std::string certs = world().root() + "/world/certs";

  Finished healthy = world().Ctl({"check"});
  EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
  std::vector<std::string> lines = Lines(healthy.out);
  const std::vector<std::string> names = {"log folder",
                                          "telemetry.json",
                                          "certificate",
                                          "key",
                                          "trust store",
                                          "mhx.conf",
                                          "credential tool",
                                          "directory",
                                          "telemetry server entry",
                                          "telemetry server"};
  ASSERT_EQ(lines.size(), names.size()) << healthy.out;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(names[i] + ": ok: ", 0), 0u) << lines[i];
  }
  EXPECT_THAT(healthy.out, HasSubstr("\ncertificate: ok: CN agent.sandbox.test "));
  EXPECT_THAT(healthy.out,
              HasSubstr("\ntelemetry server entry: ok: telemetry-server-info on "
                        "OU=servers,O=acme: cn=TRQ1,o=acme, address 127.0.0.1:19000\n"));
  EXPECT_THAT(healthy.out, Not(HasSubstr("sandbox-secret")));
  // No registration: the telemetry server saw a handshake only.
  EXPECT_TRUE(world().Registrations().empty());

  // An expired certificate for the server's own key, from the world's CA.
  const std::string make_expired =
      "set -e; d=" + run + "/expired-ca; mkdir -p $d; : > $d/index.txt; echo 01 > $d/serial; " +
      "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=%s/index.txt\\nnew_certs_dir=%s\\n"
      "serial=%s/serial\\ndefault_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n"
      "organizationName=optional\\n' $d $d $d > $d/ca.cnf; " +
      "openssl ca -batch -config $d/ca.cnf -cert " + certs + "/ca.pem -keyfile " + certs +
      "/ca.key -in " + certs + "/server.csr -out " + run +
      "/expired.pem -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null";
  ASSERT_EQ(Bash(make_expired).status, 0);

  const std::string key = "/etc/ssl/servercerts/serverkey.pem";
  const std::string cert = "/etc/ssl/servercerts/servercert.pem";
  const std::string tool = "/opt/tamrik/proxymgmt/bin/cp_retrieve_proxy_cred";
  const std::string mhx = "/etc/opt/tamrik/Dolvane/conf/mhx.conf";
  struct Fault {
    const char* name;
    std::string apply;  // bash; the undo puts back what `apply` saved in run/saved
    std::string undo;
    std::string line;  // the start of the line that fails
  };
  const Fault faults[] = {
      {"missing key", "mv " + key + " " + run + "/saved", "mv " + run + "/saved " + key,
       "key: FAIL: open " + key + ": no such file or directory"},
      {"mismatched key", "cp " + key + " " + run + "/saved; cp " + certs + "/telemetry.key " + key,
       "cp " + run + "/saved " + key,
       "key: FAIL: " + key + ": tls: private key does not match public key"},
      {"expired certificate",
       "cp " + cert + " " + run + "/saved; cp " + run + "/expired.pem " + cert,
       "cp " + run + "/saved " + cert,
       "certificate: FAIL: " + cert + " expired on 2020-02-01 00:00:00 UTC"},
      {"untrusted directory",
       "mv /etc/opt/tamrik/certs/sandbox-ca.pem " + run + "/saved; openssl req -x509 -newkey " +
           "rsa:2048 -nodes -days 1 -subj /CN=Other -keyout " + run +
           "/other.key -out /etc/opt/tamrik/certs/other-ca.pem 2>/dev/null",
       "rm /etc/opt/tamrik/certs/other-ca.pem; mv " + run +
           "/saved /etc/opt/tamrik/certs/sandbox-ca.pem",
       "directory: FAIL: Failed to stablish connection over port: 636, err: tls: handshake with "
       "agent.sandbox.test failed: certificate verify failed"},
      {"missing tool", "mv " + tool + " " + run + "/saved", "mv " + run + "/saved " + tool,
       "credential tool: FAIL: " + tool + ": fork/exec " + tool + ": no such file or directory"},
      {"wrong server name",
       "cp " + mhx + " " + run + "/saved; sed -i s/mhx.server-name=SRV1/mhx.server-name=SRV9/ " +
           mhx,
       "cp " + run + "/saved " + mhx,
       "directory: FAIL: Failed to stablish connection over port: 636, err: dial tcp: lookup SRV9"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(Bash("set -e; " + f.apply).status, 0);
    Finished checked = world().Ctl({"check"});
    ASSERT_EQ(Bash("set -e; " + f.undo).status, 0);
    EXPECT_EQ(checked.status, 1) << checked.out;
    std::string failing;
    for (const std::string& line : Lines(checked.out)) {
      if (line.find(": FAIL: ") != std::string::npos && failing.empty()) failing = line;
    }
    EXPECT_EQ(failing.substr(0, f.line.size()), f.line) << checked.out;
  }
  EXPECT_EQ(world().Ctl({"check"}).status, 0) << "every fault undone";
  EXPECT_TRUE(world().Registrations().empty());
}

// A failed start leaves status.json with the exit status and the line that
// says why, which status shows with the next step; an end without a word
// (SIGHUP, which the agent does not handle) is named as such.
TEST_F(ToolE2eTest, StatusOfAnAgentThatEnded) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  const std::string conf = world().paths().telemetry_conf;
  ASSERT_EQ(Bash("mv " + conf + " " + RunDir() + "/saved-conf").status, 0);
  Child& failed = world().StartAgent();
  ASSERT_EQ(failed.Wait(60s), 1) << world().Diagnostics();
  const std::string cause =
      "Error in reading Server GUID from conf file, err : open "
      "/etc/opt/tamrik/telemetry/config/telemetry.json: no such file or directory";
  // The log holds the two lines it always had, nothing more.
  EXPECT_EQ(world().LogMessages().back(), cause);
  EXPECT_THAT(world().StatusFile(), HasSubstr(R"(,"status":1,"cause":")" + cause + "\"}}"));
  Finished status = world().Ctl({"status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(LineStartingWith(status.out, "process: ").substr(0, 29),
            "process: not running since 20")
      << status.out;
  EXPECT_THAT(LineStartingWith(status.out, "process: "), HasSubstr(", exit status 1"));
  EXPECT_EQ(LineStartingWith(status.out, "cause: "), "cause: " + cause) << status.out;
  EXPECT_THAT(LineStartingWith(status.out, "next step: "),
              HasSubstr("then systemctl restart telemetry-agent"));

  ASSERT_EQ(Bash("mv " + RunDir() + "/saved-conf " + conf).status, 0);
  ASSERT_NO_FATAL_FAILURE(StartAgentAndWaitForStartUp());
  world().agent().Signal(SIGHUP);
  ASSERT_EQ(world().agent().Wait(60s), 128 + SIGHUP);
  status = world().Ctl({"status"});
  EXPECT_EQ(LineStartingWith(status.out, "process: ").substr(0, 52),
            "process: not running: it ended without a word after ")
      << status.out;
  EXPECT_THAT(LineStartingWith(status.out, "next step: "), HasSubstr("journalctl"));
}

// -t bounds each wait of check: against a directory that accepts and never
// answers, check ends with the directory's line while the directory still
// holds its connections silent.
TEST_F(ToolE2eTest, CheckHonoursTheTimeoutAgainstASilentDirectory) {
  if (RanInSandbox()) return;
  ASSERT_NO_FATAL_FAILURE(StartWorld());
  base::UniqueFd on_636 = telemetry::testing::SilentListener("127.0.0.7", 636);
  base::UniqueFd on_389 = telemetry::testing::SilentListener("127.0.0.7", 389);
  ASSERT_TRUE(on_636.valid() && on_389.valid());
  const std::string mhx = "/etc/opt/tamrik/Dolvane/conf/mhx.conf";
  ASSERT_EQ(Bash("set -e; echo '127.0.0.7 SRV7' >> /etc/hosts; "
                 "sed -i s/mhx.server-name=SRV1/mhx.server-name=SRV7/ " +
                 mhx)
                .status,
            0);
  Finished checked = world().Ctl({"-t", "2", "check"});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  const std::string directory = LineStartingWith(checked.out, "directory: ");
  EXPECT_EQ(directory.substr(0, 17), "directory: FAIL: ") << checked.out;
  EXPECT_THAT(directory, HasSubstr("no answer within 2s"));
  EXPECT_THAT(checked.out, HasSubstr("\ntelemetry server entry: skipped: needs the directory\n"));
}

}  // namespace
}  // namespace e2e
