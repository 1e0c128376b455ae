#include "tools/ctl.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/env/test_env.h"
#include "platform/gob/gob.h"
#include "telemetry/agent/records/records.h"
#include "tools/fake_agent.h"

namespace ctl {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The document of collect_doc.s2c.bin, as the recording client decoded it.
const char kCapturedDocument[] =
    "{\n"
    "    \"ServerGUID\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n"
    "    \"Timestamp\": \"2024-03-01 12:00:00.5 +0000 UTC m=+12.000000001\",\n"
    "    \"Telemetry\": [\n"
    "        {\n"
    "            \"ServiceTelemetryInfo\": {\n"
    "                \"UMXService\": \"disk\",\n"
    "                \"timestamp\": 1700000000\n"
    "            }\n"
    "        }\n"
    "    ]\n"
    "}";

const char kTryHelp[] = "Try 'telemetry-agent-ctl --help' for more information.\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CtlTest : public ::testing::Test {
 protected:
  Outcome RunCtl(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = ctl::Run(args, env_, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  env::TestEnv env_;
  env::TempDir dir_;
};

// Each captured exchange replayed by a fake agent: the tool must send what
// the recording client sent, byte for byte, and make sense of the answer.
struct ReplayCase {
  const char* scenario;
  std::vector<std::string> args;
  int status;
  const char* out;  // exact standard output
  const char* err;  // exact standard error
};

TEST_F(CtlTest, ReplaysCapturedExchanges) {
  const std::string document_line = std::string(kCapturedDocument) + "\n";
  const ReplayCase cases[] = {
      {"collect_doc", {"collect"}, kExitSuccess, document_line.c_str(), ""},
      {"collect_empty",
       {"collect"},
       kExitSuccess,
       "",
       "telemetry-agent-ctl: no telemetry files to collect\n"},
      {"collect_error",
       {"collect"},
       kExitAgentFailure,
       "",
       "telemetry-agent-ctl: collect failed: open data/: no such file or directory\n"},
      {"optin_ok", {"opt-in", "yes"}, kExitSuccess, "opt-in set to \"yes\"\n", ""},
      {"optin_fail",
       {"opt-in", "yes"},
       kExitAgentFailure,
       "",
       "telemetry-agent-ctl: opt-in failed: ErrOpeningTelConf: Error while reading the "
       "telemetry conf file\n"},
      {"port_update", {"port", "8001"}, kExitSuccess, "agent port 8001 announced\n", ""},
  };
  const std::string connect_request = ReadVector("connect_request.bin");
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string s2c = ReadVector(std::string(c.scenario) + ".s2c.bin");
    const std::string c2s = ReadVector(std::string(c.scenario) + ".c2s.bin");
    FakeAgent agent(FakeAgent::Replay(s2c));
    ASSERT_TRUE(agent.listening());
    std::vector<std::string> args = {"-a", agent.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());

    Outcome o = RunCtl(args);
    FakeAgent::Seen seen = agent.Finish();

    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(seen.connect_request, connect_request);
    EXPECT_EQ(seen.stream, c2s);
  }
}

TEST_F(CtlTest, CollectWritesTheDocumentToAFileWhole) {
  const std::string path = dir_.path() + "/doc.json";
  env::WriteTestFile(path, "previous document");
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));

  Outcome o = RunCtl({"collect", "-o", path, "--address", agent.address()});

  EXPECT_EQ(o.status, kExitSuccess);
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_EQ(env::ReadTestFile(path), kCapturedDocument);
  EXPECT_TRUE(agent.Finish().connected);
}

TEST_F(CtlTest, CollectWithNothingToCollectLeavesTheFileAlone) {
  const std::string path = dir_.path() + "/doc.json";
  env::WriteTestFile(path, "previous document");
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_empty.s2c.bin")));

  Outcome o = RunCtl({"-a", agent.address(), "collect", "--output=" + path});

  EXPECT_EQ(o.status, kExitSuccess);
  EXPECT_EQ(o.err, "telemetry-agent-ctl: no telemetry files to collect\n");
  EXPECT_EQ(env::ReadTestFile(path), "previous document");
}

TEST_F(CtlTest, UnwritableOutputFailsBeforeAnythingIsCollected) {
  // Nothing listens: had the tool called the agent, it would exit with 3.
  RefusingPort port;
  const std::string cases[] = {dir_.path() + "/missing/doc.json", dir_.path()};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    Outcome o = RunCtl({"-a", port.address(), "collect", "-o", path});
    EXPECT_EQ(o.status, kExitOutput);
    EXPECT_THAT(o.err, StartsWith("telemetry-agent-ctl: cannot write the document: "));
    EXPECT_THAT(o.out, IsEmpty());
  }
}

TEST_F(CtlTest, DocumentThatCannotBeStoredGoesToStandardOutput) {
  // Given a disk that fills up between the check and the write: the agent
  // has already deleted its files, so the document must not be dropped.
  env_.FailReplaceFile("write doc.json: no space left on device");
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));

  Outcome o = RunCtl({"-a", agent.address(), "collect", "-o", dir_.path() + "/doc.json"});

  EXPECT_EQ(o.status, kExitOutput);
  EXPECT_EQ(o.out, std::string(kCapturedDocument) + "\n");
  EXPECT_THAT(o.err, HasSubstr("no space left on device; it follows on standard output"));
}

TEST_F(CtlTest, DashAsOutputIsStandardOutput) {
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
  Outcome o = RunCtl({"-a", agent.address(), "collect", "-o", "-"});
  EXPECT_EQ(o.status, kExitSuccess);
  EXPECT_EQ(o.out, std::string(kCapturedDocument) + "\n");
}

TEST_F(CtlTest, LargeDocumentArrivesWhole) {
  // A collection of many files comes as one message far beyond the
  // decoder's default bound.
  static const gob::StructSchema kResponse{"Response",
                                           {{"ServiceMethod", gob::Kind::kString},
                                            {"Seq", gob::Kind::kUint},
                                            {"Error", gob::Kind::kString}}};
  std::string document = "{\"Telemetry\": \"" + std::string(8 << 20, 'x') + "\"}";
  gob::Record header(kResponse);
  header.SetString("ServiceMethod", "Handler.GetTelemetryHandler");
  gob::Record reply(agent::RPCRespSchema());
  reply.SetInt("HttpRespCode", 200);
  reply.SetStringRef("JsonBytes", document);
  gob::Encoder encoder;
  std::string stream;
  encoder.Encode(header, &stream);
  encoder.Encode(reply, &stream);
  FakeAgent agent(FakeAgent::Replay(stream));
  const std::string path = dir_.path() + "/doc.json";

  Outcome o = RunCtl({"-a", agent.address(), "collect", "-o", path});

  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  EXPECT_TRUE(env::ReadTestFile(path) == document);
}

TEST_F(CtlTest, ConnectionRefusedIsUnreachable) {
  RefusingPort port;
  Outcome o = RunCtl({"-a", port.address(), "opt-in", "no"});
  EXPECT_EQ(o.status, kExitUnreachable);
  EXPECT_EQ(o.err, "telemetry-agent-ctl: cannot reach the agent at " + port.address() +
                       ": dial tcp " + port.address() +
                       ": connect: connection refused (is the telemetry agent running?)\n");
  EXPECT_THAT(o.out, IsEmpty());
}

// Peers that are not the agent, or an agent that breaks off.
struct BadPeerCase {
  const char* name;
  FakeAgent::Script script;
  const char* err;  // part of standard error
};

TEST_F(CtlTest, PeerThatIsNotTheAgentIsUnreachable) {
  const std::string kConnected = FakeAgent::Replay("").answer;
  const std::string s2c = ReadVector("collect_doc.s2c.bin");
  const std::string truncated = s2c.substr(0, s2c.size() / 2);
  const BadPeerCase cases[] = {
      {"web server",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", true},
       "unexpected answer to CONNECT: \"HTTP/1.1 404 Not Found\""},
      {"wrong status text",
       {"HTTP/1.0 200 OK\n\n", "", true},
       "unexpected answer to CONNECT: \"HTTP/1.0 200 OK\""},
      {"control characters",
       {"HTTP/1.0 500 \x1b[31mred\n\n", "", true},
       "unexpected answer to CONNECT: \"HTTP/1.0 500 \\x1b[31mred\""},
      {"closes at once",
       {"", "", false},
       "reading the answer to CONNECT: connection closed by the peer"},
      {"half an answer",
       {"HTTP/1.0 200 Conn", "", false},
       "unexpected answer to CONNECT: \"HTTP/1.0 200 Conn\""},
      // A value of a type the stream never defined.
      {"garbage stream", FakeAgent::Replay(std::string("\x05\xff\x84\x01\x01\x00", 6)),
       "no usable answer from the agent at 127.0.0.1:"},
      {"reply cut short", {kConnected, truncated, false}, "no usable answer"},
  };
  for (const BadPeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent(c.script);
    Outcome o = RunCtl({"-a", agent.address(), "collect"});
    agent.Finish();
    EXPECT_EQ(o.status, kExitUnreachable);
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_THAT(o.out, IsEmpty());
  }
}

struct UsageCase {
  std::vector<std::string> args;
  const char* err;  // the first line, after the program name
};

TEST_F(CtlTest, UsageErrors) {
  const UsageCase cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"collect", "now"}, "collect: unexpected argument 'now'"},
      {{"opt-in"}, "opt-in: missing VALUE"},
      {{"opt-in", "yes", "no"}, "opt-in: unexpected argument 'no'"},
      {{"port"}, "port: missing PORT"},
      {{"port", "0"}, "port: PORT must be a number from 1 to 65535, not '0'"},
      {{"port", "65536"}, "port: PORT must be a number from 1 to 65535, not '65536'"},
      {{"port", "08001"}, "port: PORT must be a number from 1 to 65535, not '08001'"},
      {{"port", "80a"}, "port: PORT must be a number from 1 to 65535, not '80a'"},
      {{"port", ""}, "port: PORT must be a number from 1 to 65535, not ''"},
      {{"--bogus", "collect"}, "unknown option '--bogus'"},
      {{"collect", "-a"}, "missing value for option '-a'"},
      {{"-a", "localhost", "collect"}, "bad --address: missing port in address 'localhost'"},
      {{"-a", "::1:65302", "collect"}, "bad --address: too many colons"},
      {{"-a", "host:0", "collect"}, "bad --address: invalid port in address 'host:0'"},
      {{"-t", "0", "collect"}, "bad --timeout (whole seconds, at least 1) '0'"},
      {{"-t", "1.5", "collect"}, "bad --timeout (whole seconds, at least 1) '1.5'"},
      {{"opt-in", "yes", "-o", "x"}, "opt-in: --output applies only to collect"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunCtl(c.args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_THAT(o.err, StartsWith(std::string("telemetry-agent-ctl: ") + c.err));
    EXPECT_THAT(o.err, EndsWith(kTryHelp));
    EXPECT_THAT(o.out, IsEmpty());
  }
}

TEST_F(CtlTest, HelpAndVersion) {
  Outcome help = RunCtl({"collect", "--help"});
  EXPECT_EQ(help.status, kExitSuccess);
  EXPECT_EQ(help.out, UsageText());
  EXPECT_THAT(help.out, StartsWith("Usage: telemetry-agent-ctl [OPTIONS] COMMAND"));
  EXPECT_THAT(help.out, HasSubstr("  3  the agent cannot be reached"));
  EXPECT_THAT(help.err, IsEmpty());
  EXPECT_EQ(RunCtl({"-h"}).out, UsageText());

  Outcome version = RunCtl({"--version"});
  EXPECT_EQ(version.status, kExitSuccess);
  EXPECT_THAT(version.out, StartsWith("telemetry-agent-ctl "));
  EXPECT_THAT(version.out, EndsWith("\n"));
}

struct ParseCase {
  std::vector<std::string> args;
  std::string address;
  Command command;
  std::string value;
  std::string output;
  int64_t timeout_s;
};

TEST(ParseArgsTest, OptionForms) {
  const ParseCase cases[] = {
      {{"collect"}, "127.0.0.1:65302", Command::kCollect, "", "", 0},
      {{"-a", "agent.example:1", "collect"}, "agent.example:1", Command::kCollect, "", "", 0},
      {{"-a[::1]:65302", "collect"}, "[::1]:65302", Command::kCollect, "", "", 0},
      {{"--address=10.0.0.5:65302", "port", "8001"},
       "10.0.0.5:65302",
       Command::kPort,
       "8001",
       "",
       0},
      {{"collect", "--address", ":7", "-t", "30", "-o", "d.json"},
       ":7",
       Command::kCollect,
       "",
       "d.json",
       30},
      {{"--timeout=5", "collect", "-od.json"},
       "127.0.0.1:65302",
       Command::kCollect,
       "",
       "d.json",
       5},
      {{"opt-in", ""}, "127.0.0.1:65302", Command::kOptIn, "", "", 0},
      {{"opt-in", "--", "-1"}, "127.0.0.1:65302", Command::kOptIn, "-1", "", 0},
      {{"opt-in", "-"}, "127.0.0.1:65302", Command::kOptIn, "-", "", 0},
      {{"opt-in", "<yes & no>"}, "127.0.0.1:65302", Command::kOptIn, "<yes & no>", "", 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Result<Invocation> inv = ParseArgs(c.args);
    ASSERT_TRUE(inv.ok()) << inv.status().ToString();
    EXPECT_EQ(inv->action, Invocation::Action::kRun);
    EXPECT_EQ(inv->address, c.address);
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->value, c.value);
    EXPECT_EQ(inv->output, c.output);
    EXPECT_EQ(inv->timeout.count(), c.timeout_s);
  }
}

}  // namespace
}  // namespace ctl
