/*
 * Runs the command-line client inside the test process and checks what an operator would notice:
 * exit status, standard output, messages, the files left behind and how the connection ended.
 * Where a peer is needed, a test feeds a FakeAgent a byte stream, either recorded or built by
 * CollectionReply, and passes its address on the command line. RunCtl then calls ctl::Run with the
 * fixture's setup_, whose paths lie under a temporary root, and gathers the results in an Outcome.
 * Finish comes after the run and tells what the peer saw, except in the slow-output test, where
 * the run waits on another thread while the test watches the connection end. Changes to setup_
 * last until the end of the test that makes them.
 */
#include "tools/ctl.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/env/test_env.h"
#include "platform/gob/gob.h"
#include "telemetry/agent/records/record_schemas.h"
#include "tools/command_line.h"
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

// The agent's stream answering a collection with `document`.
std::string CollectionReply(const std::string& document) {
  // The reply header of Go's net/rpc, which precedes the reply body on the stream. Only
  // ServiceMethod is set below; Seq and Error keep their zero values, which stand for the first
  // call of a connection and for no error.
  static const gob::StructSchema kResponse{"Response",
                                           {{"ServiceMethod", gob::Kind::kString},
                                            {"Seq", gob::Kind::kUint},
                                            {"Error", gob::Kind::kString}}};
  gob::Record header(kResponse);
  header.SetString("ServiceMethod", "Handler.GetTelemetryHandler");
  gob::Record reply(agent::RPCRespSchema());
  reply.SetInt("HttpRespCode", 200);
  reply.SetStringRef("JsonBytes", document);
  // One encoder writes both messages because gob numbers its types per stream: a second encoder
  // would begin the numbering again and the two halves would not decode as one stream.
  gob::Encoder encoder;
  std::string stream;
  encoder.Encode(header, &stream);
  encoder.Encode(reply, &stream);
  return stream;
}

// The hint that has to close the message of a usage error. UsageErrors matches it with EndsWith,
// so it must stay the last line, newline included.
const char kTryHelp[] = "Try 'telemetry-agent-ctl --help' for more information.\n";

// What one run left behind. The status starts at -1, outside the 0 to 255 a process can exit with,
// so an Outcome that was never filled in does not look like a finished run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so the tests share no folder and no settings.
// Within one test the temporary folder and setup_ are kept from one RunCtl to the next, and tests
// with several cases have to restore what a case changed.
class CtlTest : public ::testing::Test {
 protected:
  // Starts with both rescue folders usable; tests that need them missing or broken change them
  // afterwards.
  CtlTest() {
    setup_.env = &env_;
    setup_.paths = telemetry::Paths::RootedAt(dir_.path() + "/root");
    MakeRescueFolders();
  }

  // Both rescue folders as the package and the system make them.
  void MakeRescueFolders() const {
    // Removing the folder first also drops rescue files of an earlier case, so a later count of
    // one file speaks for the current case alone.
    for (const std::string* dir : {&setup_.paths.rescue_dir, &setup_.paths.rescue_fallback_dir}) {
      std::filesystem::remove_all(*dir);
      // create_directories leaves the mode to the umask, so the modes are set by chmod afterwards:
      // 0700 for the package's folder, and 01777 for the fallback, which anyone may write to but
      // where only the owner of a file (or of the folder, or root) may remove it.
      std::filesystem::create_directories(*dir);
    }
    ::chmod(setup_.paths.rescue_dir.c_str(), 0700);
    ::chmod(setup_.paths.rescue_fallback_dir.c_str(), 01777);
  }
  // Takes away both places a document could be saved in. The tool is expected to fail there with
  // "no such file or directory" rather than create the folders itself.
  void RemoveRescueFolders() const {
    std::filesystem::remove_all(setup_.paths.rescue_dir);
    std::filesystem::remove_all(setup_.paths.rescue_fallback_dir);
  }

  // Standard output is a file of the test, unless `stdout_fd` is given.
  Outcome RunCtl(std::vector<std::string> args, int stdout_fd = -1) {
    // Runs the tool once with the given arguments. The file that plays standard output is
    // truncated on opening, so a second run in the same test does not see the first one's
    // document.
    const std::string out_path = dir_.path() + "/stdout";
    base::UniqueFd file(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The descriptor is good only for this run, because `file` closes on return; each call
    // therefore sets it anew. A descriptor passed in stays the caller's to close.
    setup_.stdout_fd = stdout_fd >= 0 ? stdout_fd : file.get();
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = ctl::Run(args, setup_, out, err);
    // Joins the two ways output leaves the tool: text from the stream first, then the document
    // written straight to the descriptor. With a descriptor of the caller's, only the stream's
    // text is here and the caller has to read the other end itself.
    o.out = out.str() + (stdout_fd >= 0 ? "" : env::ReadTestFile(out_path));
    o.err = err.str();
    return o;
  }

  // The files of the package's rescue folder.
  std::vector<std::string> RescueFiles() const { return FilesIn(setup_.paths.rescue_dir); }
  // None when `dir` is missing.
  static std::vector<std::string> FilesIn(const std::string& dir) {
    // With the error_code overload a missing folder yields the end iterator instead of an
    // exception, so the loop does not run and the list is empty. The order of entries is
    // unspecified, which is why callers use the first one only after checking how many there are.
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      files.push_back(e.path().string());
    }
    return files;
  }

  // Declared before setup_, which holds a pointer to it, so that it is destroyed after setup_.
  env::TestEnv env_;
  env::TempDir dir_;
  RunContext setup_;
};

// Each captured exchange replayed by a fake agent: the tool must send what
// the recording client sent, byte for byte, and make sense of the answer.
struct ReplayCase {
  // The common stem of two recorded files: for "optin_ok", optin_ok.s2c.bin is what the agent
  // sends and optin_ok.c2s.bin is what the tool has to send.
  const char* scenario;
  std::vector<std::string> args;
  int status;
  const char* out;  // exact standard output; ADDRESS stands for the fake agent's
  const char* err;  // exact standard error
};

TEST_F(CtlTest, ReplaysCapturedExchanges) {
  // Must outlive the table below, which keeps only a pointer into it. The added newline belongs to
  // standard output: the captured document ends at its closing brace.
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
      // Not this host's agent (another port): its status file is not here.
      {"port_update",
       {"port", "8001"},
       kExitSuccess,
       "agent port 8001 announced to ADDRESS; whether that agent registered it cannot be seen "
       "from here\n",
       ""},
  };
  // One recording serves all scenarios, because the CONNECT request that opens the connection
  // depends neither on the command nor on the address. It is compared apart from the RPC stream
  // that follows it.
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
    // Taken after the run has returned, when the tool has sent all it is going to send, so the
    // byte comparison below covers the whole exchange.
    FakeAgent::Seen seen = agent.Finish();

    EXPECT_EQ(o.status, c.status);
    std::string out = c.out;
    // The port is known only once the fake agent listens, so the table carries a placeholder. Its
    // 7 characters are replaced once; an expected text with two of them would need a loop here.
    if (size_t at = out.find("ADDRESS"); at != std::string::npos) {
      out.replace(at, 7, agent.address());
    }
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(seen.connect_request, connect_request);
    EXPECT_EQ(seen.stream, c2s);
  }
}

// The old content of the target shows that the document replaces a file rather than being appended
// to it. The options follow the command here, while other tests put the address before it: both
// orders have to work.
TEST_F(CtlTest, CollectWritesTheDocumentToAFileWhole) {
  const std::string path = dir_.path() + "/doc.json";
  env::WriteTestFile(path, "previous document");
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));

  Outcome o = RunCtl({"collect", "-o", path, "--address", agent.address()});

  EXPECT_EQ(o.status, kExitSuccess);
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_THAT(o.err, IsEmpty());
  // A file gets the document exactly as the agent sent it, without the newline that is added on
  // standard output.
  EXPECT_EQ(env::ReadTestFile(path), kCapturedDocument);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the replaced file's mode
  EXPECT_EQ(agent.Finish().ending, "closed");
}

// No document, or one without entries (the spool holds only files the
// agent keeps for later): a file keeps what it held, standard output gets
// what the agent sent, and either way the tool says so.
TEST_F(CtlTest, CollectWithNothingToCollectLeavesTheFileAlone) {
  const std::string path = dir_.path() + "/doc.json";
  // A complete document whose list of entries is null. It differs from the recorded empty reply,
  // which carries no document at all, and the tool has to word the two cases differently.
  const std::string no_entries =
      "{\n    \"ServerGUID\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n    \"Timestamp\": "
      "\"2024-03-01 12:00:00.5 +0000 UTC m=+12.000000001\",\n    \"Telemetry\": null\n}";
  const std::string nothing = "telemetry-agent-ctl: no telemetry files to collect";
  struct Case {
    const char* name;
    std::string stream;
    bool to_file;
    std::string out;
    std::string err;
  } cases[] = {
      {"no document, file", ReadVector("collect_empty.s2c.bin"), true, "", nothing + "\n"},
      {"no entries, file", CollectionReply(no_entries), true, "",
       nothing + " (the document has no entries); " + path + " left as it was\n"},
      {"no entries, standard output", CollectionReply(no_entries), false, no_entries + "\n",
       nothing + " (the document has no entries)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::WriteTestFile(path, "previous document");
    FakeAgent agent(FakeAgent::Replay(c.stream));
    // Also covers the spelling --output=FILE; the test before this one uses -o FILE.
    Outcome o = c.to_file ? RunCtl({"-a", agent.address(), "collect", "--output=" + path})
                          : RunCtl({"-a", agent.address(), "collect"});
    // Having nothing to collect counts as success: the note on standard error is information and
    // does not change the status.
    EXPECT_EQ(o.status, kExitSuccess);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(env::ReadTestFile(path), "previous document");
    // Closed in order: the agent may settle what it rejected.
    EXPECT_EQ(agent.Finish().ending, "closed");
  }
}

// Uses lstat so that a symbolic link is reported as a link and not as the file it points to. A
// missing path gives 0, which is no file type, so callers can also check that nothing was created.
mode_t FileType(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Targets the document cannot go to are refused before the agent is asked
// (nothing listens: asking would end with status 3), and stay as they were.
TEST_F(CtlTest, OutputThatCannotTakeTheDocumentIsRefusedBeforeCollecting) {
  RefusingPort port;
  const std::string d = dir_.path();
  env::WriteTestFile(d + "/file.json", "previous document");
  ASSERT_EQ(::symlink((d + "/file.json").c_str(), (d + "/link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  base::UniqueFd unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = d + "/socket";
  // sun_path is a small fixed array (108 bytes on Linux). The size has to be strictly smaller so
  // that a zero byte of the cleared structure still ends the copied path; a very long temporary
  // folder would stop the test here.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  socket_path.copy(addr.sun_path, socket_path.size());
  // Binding is what creates the socket's entry in the folder. Nothing needs to listen, since the
  // tool must recognise the entry by its type alone.
  ASSERT_EQ(::bind(unix_socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A valid descriptor that cannot be written to, used as the standard output of the last case:
  // the tool has to find that out before it asks the agent.
  base::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the address and "collect"
    // The part of the message that differs between cases; the loop puts the fixed beginning and
    // "nothing was collected" around it.
    std::string reason;
    int stdout_fd = -1;
  };
  const Case cases[] = {
      {"missing folder",
       {"-o", d + "/missing/doc.json"},
       "create " + d + "/missing/doc.json: no such file or directory"},
      {"directory", {"-o", d}, d + " is a directory"},
      {"directory, write-through", {"-o", d, "--write-through"}, d + " is a directory"},
      {"FIFO", {"-o", d + "/fifo"}, d + "/fifo is a FIFO (--write-through writes into it)"},
      {"FIFO nobody reads",
       {"--write-through", "-o", d + "/fifo"},
       "no process reads the FIFO " + d + "/fifo"},
      {"device", {"-o", "/dev/null"}, "/dev/null is a device (--write-through writes into it)"},
      {"link",
       {"-o", d + "/link.json"},
       d + "/link.json is a symbolic link (--write-through replaces the file it points to)"},
      {"socket", {"-o", socket_path, "--write-through"}, socket_path + " is a socket"},
      {"standard output closed", {}, "standard output is closed or read-only", read_only.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The types are noted before each run and compared after it, because replacing a target by a
    // rename would quietly turn a FIFO, link or socket into a regular file. Run as root, that
    // could happen even to /dev/null.
    const mode_t types[] = {FileType(d + "/file.json"), FileType(d + "/link.json"),
                            FileType(d + "/fifo"), FileType("/dev/null"), FileType(socket_path)};
    std::vector<std::string> args = {"-a", port.address(), "collect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunCtl(args, c.stdout_fd);
    EXPECT_EQ(o.status, kExitOutput);
    EXPECT_EQ(o.err, "telemetry-agent-ctl: cannot write the document: " + c.reason +
                         "; nothing was collected\n");
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_EQ(FileType(d + "/file.json"), types[0]);
    EXPECT_EQ(FileType(d + "/link.json"), types[1]);
    EXPECT_EQ(FileType(d + "/fifo"), types[2]);
    EXPECT_EQ(FileType("/dev/null"), types[3]);
    EXPECT_EQ(FileType(socket_path), types[4]);
    EXPECT_EQ(env::ReadTestFile(d + "/file.json"), "previous document");
  }
  // A refusal comes before there is a document, so there must be nothing to rescue either.
  EXPECT_THAT(RescueFiles(), IsEmpty());
}

// Asked for, the document goes into a FIFO or device, or replaces the file
// a link points to, and each stays what it was.
TEST_F(CtlTest, WriteThroughTargets) {
  const std::string d = dir_.path();
  const std::string line = std::string(kCapturedDocument) + "\n";

  {
    FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
    Outcome o = RunCtl({"-a", agent.address(), "collect", "--write-through", "-o", "/dev/null"});
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    // Still a character device: the document went into it and no regular file took its place.
    EXPECT_EQ(FileType("/dev/null"), S_IFCHR);
    EXPECT_EQ(agent.Finish().ending, "closed");
  }
  {
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
    // A reader that holds the FIFO open; what is written waits in the pipe.
    base::UniqueFd reader(::open((d + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Without this reader the tool would refuse the FIFO, as the test above expects. The
    // non-blocking open is what lets the reader come first, since a plain open for reading would
    // wait for a writer.
    ASSERT_TRUE(reader.valid());
    FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
    // Can run on this thread although nobody reads yet, because the document is only a few hundred
    // bytes and fits in the pipe's buffer. A document larger than the buffer would need a second
    // thread, as in the slow-output test.
    Outcome o = RunCtl({"-a", agent.address(), "collect", "--write-through", "-o", d + "/fifo"});
    std::string read;
    char buf[4096];
    // Stops at the end of the data: once the tool has closed its end, read returns 0. An error,
    // such as nothing being ready on this non-blocking descriptor, ends the loop too.
    for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) {
      read.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    // A FIFO is treated like standard output and gets the closing newline; the regular file behind
    // the link below does not.
    EXPECT_EQ(read, line);
    EXPECT_EQ(FileType(d + "/fifo"), S_IFIFO);
  }
  {
    env::WriteTestFile(d + "/target.json", "previous document", 0640);
    // The link's target is relative, so it has to be resolved from the folder of the link and not
    // from the working directory of the test.
    ASSERT_EQ(::symlink("target.json", (d + "/link.json").c_str()), 0);
    FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
    Outcome o =
        RunCtl({"-a", agent.address(), "collect", "--write-through", "-o", d + "/link.json"});
    EXPECT_EQ(o.status, kExitSuccess) << o.err;
    EXPECT_EQ(FileType(d + "/link.json"), S_IFLNK);
    EXPECT_EQ(env::ReadTestFile(d + "/target.json"), kCapturedDocument);
    struct stat st;
    ASSERT_EQ(::stat((d + "/target.json").c_str(), &st), 0);
    // The unusual mode 0640 shows that the new content took over the mode of the file it replaced
    // and not a default.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// Standard output that fails (a full device, a reader gone): the whole
// document goes to a rescue file, and the connection is closed in order
// only after that, so the agent may delete its files.
TEST_F(CtlTest, DocumentThatCannotBeStoredIsRescued) {
  // The tool runs inside this process, so the signal raised by writing to a pipe without a reader
  // would kill the whole test. Ignored, it leaves the write to fail with "broken pipe".
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Only the writing end is kept. The reading end is closed at once, so each write to this one
  // fails from the start.
  base::UniqueFd closed_pipe(pipe_fds[1]);
  ::close(pipe_fds[0]);
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // /dev/full opens like any device but fails each write with "no space left on device", which
  // gives a full disk without filling one.
  ASSERT_TRUE(full.valid());
  struct Case {
    const char* name;
    int fd;
    const char* reason;
  } cases[] = {
      {"full device", full.get(), "write standard output: no space left on device"},
      {"reader gone", closed_pipe.get(), "write standard output: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder between the cases, so that exactly one rescue file can be expected in
    // each.
    MakeRescueFolders();
    FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
    Outcome o = RunCtl({"-a", agent.address(), "collect"}, c.fd);
    EXPECT_EQ(o.status, kExitRescued);
    std::vector<std::string> rescued = RescueFiles();
    ASSERT_EQ(rescued.size(), 1u);
    // The rescue file holds what standard output should have received, newline included.
    EXPECT_EQ(env::ReadTestFile(rescued[0]), std::string(kCapturedDocument) + "\n");
    struct stat st;
    ASSERT_EQ(::stat(rescued[0].c_str(), &st), 0);
    // Only the owner may read the saved document, whatever the umask of the test.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(o.err, "telemetry-agent-ctl: cannot write the document to standard output: " +
                         std::string(c.reason) + "; it is saved in " + rescued[0] + "\n");
    EXPECT_EQ(agent.Finish().ending, "closed");
    // The fallback folder is used only when the package's folder fails, so here it has to stay
    // empty.
    EXPECT_THAT(FilesIn(setup_.paths.rescue_fallback_dir), IsEmpty());
  }
}

// Where the package's rescue folder cannot be used (missing, or not a
// folder; a user other than root cannot write to it), the document goes to
// the fallback folder, named as it is everywhere else, and nothing is left
// in the other.
TEST_F(CtlTest, RescueFileFallsBackWhenThePackagesFolderCannotBeUsed) {
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  // The configured path ends in a slash, which the file system accepts only for a folder. Cut to
  // the bare name (a/b/ becomes a/b), it can also be removed, written and examined as a plain
  // file.
  const std::string package = setup_.paths.rescue_dir.substr(0, setup_.paths.rescue_dir.size() - 1);
  // The state "a file" comes last, so MakeRescueFolders does not have to clear a plain file out of
  // the way.
  for (const char* state : {"missing", "a file"}) {
    SCOPED_TRACE(state);
    MakeRescueFolders();
    std::filesystem::remove_all(package);
    if (std::string_view(state) == "a file") env::WriteTestFile(package, "");
    FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
    Outcome o = RunCtl({"-a", agent.address(), "collect"}, full.get());
    EXPECT_EQ(o.status, kExitRescued);
    std::vector<std::string> rescued = FilesIn(setup_.paths.rescue_fallback_dir);
    ASSERT_EQ(rescued.size(), 1u);
    // The package's folder and the fallback use the same file name prefix, so an operator can look
    // for one pattern in both.
    EXPECT_THAT(rescued[0], StartsWith(setup_.paths.rescue_fallback_dir + "telemetry-document-"));
    EXPECT_EQ(env::ReadTestFile(rescued[0]), std::string(kCapturedDocument) + "\n");
    struct stat st;
    ASSERT_EQ(::stat(rescued[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(o.err,
              "telemetry-agent-ctl: cannot write the document to standard output: write standard "
              "output: no space left on device; it is saved in " +
                  rescued[0] + "\n");
    EXPECT_EQ(agent.Finish().ending, "closed");
    // The tool must not repair the package's folder: a missing one stays missing (type 0) and a
    // file in its place stays a regular file.
    EXPECT_EQ(FileType(package),
              static_cast<mode_t>(std::string_view(state) == "a file" ? S_IFREG : 0));
  }
}

// Nowhere to keep it: the connection is reset, which tells the agent that
// the collection did not arrive.
TEST_F(CtlTest, DocumentNeitherStoredNorRescuedResetsTheConnection) {
  RemoveRescueFolders();
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
  Outcome o = RunCtl({"-a", agent.address(), "collect"}, full.get());
  EXPECT_EQ(o.status, kExitOutput);
  // The message names the three failures in the order they were met: standard output, the
  // package's folder, the fallback folder. The star stands for the part of the file name that is
  // chosen on creation.
  EXPECT_EQ(o.err,
            "telemetry-agent-ctl: cannot write the document to standard output: write "
            "standard output: no space left on device, nor save it: create " +
                setup_.paths.rescue_dir +
                "telemetry-document-*.json: no such file or directory, nor create " +
                setup_.paths.rescue_fallback_dir +
                "telemetry-document-*.json: no such file or directory; the connection "
                "was reset so that the agent keeps the files\n");
  EXPECT_EQ(agent.Finish().ending, "reset");
}

// Standard output a pipe whose reader does not read (a pager): the agent
// would count the collection delivered once its confirmation wait passes,
// so the document is saved in a rescue file before that (here at once),
// and only then is the connection closed in order; with nowhere to save
// it, the connection is reset in time instead. The output is written all
// the same: the rescue file goes when the reader takes the document whole.
TEST_F(CtlTest, SlowOutputIsSavedOrTheConnectionResetInTime) {
  std::signal(SIGPIPE, SIG_IGN);
  // Has to exceed what a pipe buffers (64 KiB by default on Linux), or the write would finish
  // without a reader. With its wrapping the document is 1,048,576 + 17 = 1,048,593 bytes, and the
  // line one more.
  const std::string document = "{\"Telemetry\": \"" + std::string(1 << 20, 'x') + "\"}";
  const std::string line = document + "\n";
  const std::string rescue_dir = setup_.paths.rescue_dir;
  const std::string slow =
      "telemetry-agent-ctl: standard output is slow: the document is also "
      "saved in <rescue> until standard output has it whole\n";
  const std::string reset =
      "telemetry-agent-ctl: cannot write the document to standard output: not done after 100 "
      "ms, nor save it: create " +
      rescue_dir + "telemetry-document-*.json: no such file or directory, nor create " +
      setup_.paths.rescue_fallback_dir +
      "telemetry-document-*.json: no such file or directory; the connection was reset so that "
      "the agent keeps the files\n";
  struct Case {
    const char* name;
    bool can_save;
    bool reader_takes_it;  // else the reader goes away
    const char* ending;
    int status;
    std::string err;  // <rescue>: the rescue file
    bool rescue_stays;
  };
  // The last case keeps kExitOutput although the reader finally gets everything: the connection
  // had already been reset, so the agent keeps its files and the documents may be collected again.
  const Case cases[] = {
      {"saved, then read whole", true, true, "closed", kExitSuccess, slow, false},
      {"saved, then the reader goes", true, false, "closed", kExitRescued,
       slow + "telemetry-agent-ctl: cannot write the document to standard output: write standard "
              "output: broken pipe; it is saved in <rescue>\n",
       true},
      {"nowhere to save it, the reader goes", false, false, "reset", kExitOutput, reset, false},
      {"nowhere to save it, read late", false, true, "reset", kExitOutput,
       reset + "telemetry-agent-ctl: standard output has the whole document after all\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.can_save) {
      MakeRescueFolders();
    } else {
      RemoveRescueFolders();
    }
    // Zero makes the tool save the document as soon as it finds the output waiting, so the test
    // need not sleep.
    setup_.delivery_times.rescue_after = std::chrono::milliseconds(0);
    // Where saving works, an hour keeps the reset from ever coming first, even on a slow machine.
    // Where it does not, 100 ms is short enough to wait for and is the figure quoted in the
    // expected message.
    setup_.delivery_times.reset_after = c.can_save
                                            ? std::chrono::milliseconds(std::chrono::hours(1))
                                            : std::chrono::milliseconds(100);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    base::UniqueFd reader(pipe_fds[0]);
    base::UniqueFd writer(pipe_fds[1]);
    FakeAgent agent(FakeAgent::Replay(CollectionReply(document)));
    Outcome o;
    // On a thread of its own, because RunCtl cannot return until this test reads the pipe or
    // closes it. Until the join, setup_ and `o` belong to that thread.
    std::thread run([&] { o = RunCtl({"-a", agent.address(), "collect"}, writer.get()); });

    // The tool ends the connection while its output still waits.
    EXPECT_EQ(agent.Finish().ending, c.ending);
    // Listed while the pipe is still full: once the reader has taken the whole document the rescue
    // file is gone. The connection has ended by now, so a file that was to be saved must already
    // be complete.
    std::vector<std::string> rescued = FilesIn(rescue_dir);
    if (c.can_save) {
      EXPECT_EQ(rescued.size(), 1u);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
      // each.
      EXPECT_TRUE(!rescued.empty() && env::ReadTestFile(rescued[0]) == line) << "whole";
    }
    std::string read;
    if (c.reader_takes_it) {
      char buf[65536];
      // Counts bytes instead of waiting for the end of the data, which would not come: `writer` in
      // this test keeps the pipe open even after the tool is done.
      while (read.size() < line.size()) {
        ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n <= 0) break;
        read.append(buf, static_cast<size_t>(n));
      }
    } else {
      // Closes the only reading end, so the tool's waiting write fails with "broken pipe".
      reader.Reset();
    }
    // `o` is assigned on the other thread and may be read only after this.
    run.join();

    EXPECT_EQ(o.status, c.status);
    std::string err = c.err;
    // Puts in the real name wherever the placeholder of 8 characters occurs. If no file was found
    // a question mark takes its place, so the comparison fails with a readable message instead of
    // indexing an empty list.
    for (size_t at; (at = err.find("<rescue>")) != std::string::npos;) {
      err.replace(at, 8, rescued.empty() ? "?" : rescued[0]);
    }
    EXPECT_EQ(o.err, err);
    if (c.reader_takes_it) {
      EXPECT_TRUE(read == line);
    }
    // The rescue file remains only where standard output did not get the whole document. In the
    // cases without folders the list is empty because there is nothing to list.
    EXPECT_EQ(FilesIn(rescue_dir).size(), c.rescue_stays ? 1u : 0u);
  }
}

TEST_F(CtlTest, DashAsOutputIsStandardOutput) {
  FakeAgent agent(FakeAgent::Replay(ReadVector("collect_doc.s2c.bin")));
  Outcome o = RunCtl({"-a", agent.address(), "collect", "-o", "-"});
  EXPECT_EQ(o.status, kExitSuccess);
  // The closing newline shows that "-" takes the path of standard output and not that of a file.
  EXPECT_EQ(o.out, std::string(kCapturedDocument) + "\n");
}

TEST_F(CtlTest, LargeDocumentArrivesWhole) {
  // A collection of many files comes as one message far beyond the
  // decoder's default bound.
  std::string document = "{\"Telemetry\": \"" + std::string(8 << 20, 'x') + "\"}";
  const std::string stream = CollectionReply(document);
  FakeAgent agent(FakeAgent::Replay(stream));
  const std::string path = dir_.path() + "/doc.json";

  Outcome o = RunCtl({"-a", agent.address(), "collect", "-o", path});

  EXPECT_EQ(o.status, kExitSuccess) << o.err;
  // As in the slow-output test, a plain comparison avoids printing more than 8 MiB on failure.
  EXPECT_TRUE(env::ReadTestFile(path) == document);

  // Written from where it was received, and rescued whole from there too
  // when standard output cannot take it.
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  FakeAgent again(FakeAgent::Replay(stream));
  o = RunCtl({"-a", again.address(), "collect"}, full.get());
  EXPECT_EQ(o.status, kExitRescued) << o.err;
  std::vector<std::string> rescued = RescueFiles();
  ASSERT_EQ(rescued.size(), 1u);
  EXPECT_TRUE(env::ReadTestFile(rescued[0]) == document + "\n");
}

// Uses opt-in rather than collect, so the unreachable status is seen to hold for a command that
// only changes a setting.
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
  // Matched as a substring because the full message can hold the fake agent's port, which differs
  // from run to run.
  const char* err;  // part of standard error
};

TEST_F(CtlTest, PeerThatIsNotTheAgentIsUnreachable) {
  // The answer to CONNECT of a well-behaved agent. With it the case "reply cut short" gets past
  // the greeting and fails only in the RPC stream.
  const std::string kConnected = FakeAgent::Replay("").answer;
  const std::string s2c = ReadVector("collect_doc.s2c.bin");
  const std::string truncated = s2c.substr(0, s2c.size() / 2);
  // The first five cases fail at the CONNECT answer, the last two after it. A status of 200 is not
  // enough: the text has to be the one Go's net/rpc sends, so "200 OK" is refused. Control
  // characters from the peer are shown escaped (the byte 1b as \x1b), so that they do not act on
  // the operator's terminal.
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

// Nobody answers: the lock, the status file and the log tell the rest.
TEST_F(CtlTest, StatusOfAnAgentThatIsNotReachable) {
  RefusingPort port;
  const telemetry::Paths& paths = setup_.paths;
  // The empty guid has to be shown as "none yet", and the opt-in value is reported from this file
  // since no agent answers.
  env::WriteTestFile(paths.telemetry_conf, R"({"opt-in":"no","guid":""})");
  // The spool folder exists but is empty, which the report below gives as 0 files and 0 bytes.
  std::filesystem::create_directories(paths.data_dir);
  // The log line from which the phase is worked out while there is no status file. It is neither
  // the first nor the last line of the log, so the tool has to pick it by its content and pass
  // over the unrelated line after it.
  const std::string waiting =
      "2026/12/15 10:00:02 Unable to fetch Telemetry configuration, going to sleep for 120 "
      "seconds.";
  env::WriteTestFile(paths.log_file, "2026/12/15 10:00:00 ldap admin bind succeeded\n" + waiting +
                                         "\n2026/12/15 10:00:02 an unrelated line\n");
  // A pid file nobody holds: the agent that wrote it is gone.
  env::WriteTestFile(paths.pid_file, "4242\n");
  // The log was last written at 2026-12-15T10:00:02Z.
  const struct timespec logged[2] = {{1797328802, 0}, {1797328802, 0}};
  // Has to follow the last write to the log, which would move the time again. No status file
  // exists yet, so this is the only time from which the tool can tell when the agent was last
  // active.
  ASSERT_EQ(::utimensat(AT_FDCWD, paths.log_file.c_str(), logged, 0), 0);
  // Makes the refused address this host's own agent. Without this, status would treat it as
  // another host's and show none of the files written above.
  setup_.local_address = port.address();

  Outcome o = RunCtl({"-a", port.address(), "status"});
  EXPECT_EQ(o.status, kExitUnreachable);
  // Ended by a signal it does not handle, or killed: no word but the time.
  EXPECT_THAT(o.out, HasSubstr("\nprocess: not running: it ended without a word after "
                               "2026-12-15T10:00:02Z, when it last wrote its status file or log "
                               "(killed, or a signal it does not handle)\nnext step: journalctl "
                               "-u telemetry-agent tells how it ended; the service starts it "
                               "again 5 minutes after an end it did not ask for\nphase: "));
  EXPECT_THAT(o.out,
              HasSubstr("\nphase: discovering (waiting to try again) (log: " + waiting + ")\n"));
  EXPECT_THAT(o.out, HasSubstr("\nguid: none yet\nopt-in: \"no\"\n"));
  EXPECT_THAT(o.out, HasSubstr("\nspool: 0 files, 0 bytes waiting in "));
  EXPECT_THAT(o.out, HasSubstr("\nrescue files: none in " + paths.rescue_dir + "; none in " +
                               paths.rescue_fallback_dir + "\n"));
  EXPECT_THAT(o.out, HasSubstr("\ncalls: unknown (the agent is not reachable)\n"));

  // The status file of an agent that no longer runs is shown as such.
  env::WriteTestFile(paths.status_file,
                     R"({"version":"1.0.0","pid":4242,"started":"","phase":"serving",)"
                     R"("discovery":null,"registration":null,"agentPort":"8000"})");
  // Now that a status file exists, its phase is shown in place of the one worked out from the log,
  // with a note that its agent is gone.
  o = RunCtl({"-a", port.address(), "status"});
  EXPECT_THAT(o.out,
              HasSubstr("\nphase: serving (the status file of an agent that no longer runs)\n"));
  EXPECT_THAT(o.out, HasSubstr("\nlast discovery: none yet\nlast registration: none yet\n"));

  // An agent that decided to end says when, with which status and why,
  // and what to do next depends on the status.
  struct Ending {
    // The exit status recorded in the status file. It selects the advice: after 32 the service
    // starts the agent again by itself, after 1 the operator has to.
    int status;
    std::string next_step;
  } endings[] = {
      {32,
       "run telemetry-agent-ctl check: it names the failing precondition; the service "
       "starts the agent again 5 minutes after it ended"},
      {1,
       "repair what the cause names (telemetry-agent-ctl check tests it), then systemctl "
       "restart telemetry-agent: the service does not restart it after status 1"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.status);
    env::WriteTestFile(
        paths.status_file,
        R"({"version":"1.0.0","pid":4242,"started":"","phase":"stopping","discovery":null,)"
        R"("registration":null,"agentPort":"","exit":{"time":"2026-12-15T10:06:02Z","status":)" +
            std::to_string(e.status) + R"(,"cause":"Error in\nreading"}})");
    // A recorded end replaces the guess "ended without a word". The cause contains a real newline
    // once its JSON is decoded; the text report prints it as \x0a so that it stays on one line and
    // cannot pass for another field.
    o = RunCtl({"-a", port.address(), "status"});
    EXPECT_THAT(o.out, HasSubstr("\nprocess: not running since 2026-12-15T10:06:02Z, exit status " +
                                 std::to_string(e.status) +
                                 "\ncause: Error in\\x0areading\nnext step: " + e.next_step +
                                 "\nphase: stopping"));
    // In JSON the same cause keeps the usual \n escape, so a program reading it gets the original
    // text back.
    Outcome json = RunCtl({"-a", port.address(), "status", "--json"});
    EXPECT_THAT(json.out,
                HasSubstr(R"(,"exit":{"time":"2026-12-15T10:06:02Z","status":)" +
                          std::to_string(e.status) + R"(,"cause":"Error in\nreading"},)"));
  }
}

// Asked about another host's agent, status shows what that agent answers
// and nothing of this host's files.
TEST_F(CtlTest, StatusOfAnotherAgentShowsOnlyWhatItAnswers) {
  // local_address keeps its default here, so this port counts as another host's agent. The two
  // local files are bait: the outputs below are compared whole, so no guid, phase or pid from them
  // can slip in.
  RefusingPort port;
  env::WriteTestFile(setup_.paths.telemetry_conf, R"({"opt-in":"no","guid":"local-guid"})");
  env::WriteTestFile(setup_.paths.status_file, R"({"phase":"serving","pid":4242})");
  Outcome o = RunCtl({"-a", port.address(), "status"});
  EXPECT_EQ(o.status, kExitUnreachable);
  EXPECT_EQ(o.out, "agent: not reachable at " + port.address() + ": dial tcp " + port.address() +
                       ": connect: connection refused\ntool version: 1.0.0\n");
  Outcome json = RunCtl({"-a", port.address(), "status", "--json"});
  // The calls are null rather than missing or zero, because an agent that did not answer has told
  // nothing about them.
  EXPECT_EQ(json.out, R"({"tool":"1.0.0","address":")" + port.address() +
                          R"(","reachable":false,"error":"dial tcp )" + port.address() +
                          R"(: connect: connection refused","calls":null})"
                          "\n");
}

struct UsageCase {
  std::vector<std::string> args;
  // Only the beginning has to match, so a message may go on with details, such as the offending
  // address, before the closing hint.
  const char* err;  // the first line, after the program name
};

TEST_F(CtlTest, UsageErrors) {
  // The port cases sit at the edges of the range: 0 and 65536 lie just outside 1 to 65535, and
  // 08001 is refused for its leading zero although its value would fit. The later cases check that
  // an option given to the wrong command is an error and not silently ignored.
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
      {{"status", "now"}, "status: unexpected argument 'now'"},
      {{"check", "--json"}, "check: --json applies only to status"},
      {{"status", "--write-through"}, "status: --write-through applies only to collect"},
      {{"--version", "status"}, "--version takes no other arguments"},
      {{"collect", "--version"}, "--version takes no other arguments"},
  };
  for (const UsageCase& c : cases) {
    // Names the failing case by its arguments, as the table has no names.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunCtl(c.args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_THAT(o.err, StartsWith(std::string("telemetry-agent-ctl: ") + c.err));
    EXPECT_THAT(o.err, EndsWith(kTryHelp));
    EXPECT_THAT(o.out, IsEmpty());
  }
}

TEST_F(CtlTest, HelpAndVersion) {
  // --help is honoured next to a command, so nothing is collected and no agent is needed.
  // --version is stricter and is refused beside other arguments, as the test above shows.
  Outcome help = RunCtl({"collect", "--help"});
  EXPECT_EQ(help.status, kExitSuccess);
  EXPECT_EQ(help.out, UsageText());
  EXPECT_THAT(help.out, StartsWith("Usage: telemetry-agent-ctl [OPTIONS] COMMAND"));
  EXPECT_THAT(help.out, HasSubstr("  3  the agent cannot be reached"));
  EXPECT_THAT(help.err, IsEmpty());
  // The short form prints the same text, and works without a command, which would otherwise be an
  // error.
  EXPECT_EQ(RunCtl({"-h"}).out, UsageText());

  Outcome version = RunCtl({"--version"});
  EXPECT_EQ(version.status, kExitSuccess);
  // Only the program name and the closing newline are fixed here. The version number itself is
  // pinned by the status tests, which expect 1.0.0 for the tool.
  EXPECT_THAT(version.out, StartsWith("telemetry-agent-ctl "));
  EXPECT_THAT(version.out, EndsWith("\n"));
}

}  // namespace
}  // namespace ctl
