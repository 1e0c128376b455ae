#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "platform/env/test_env.h"

namespace env {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Far more than any program of these tests takes.
constexpr std::chrono::seconds kNoHurry(60);

// Whether process `pid` has ended: gone, or a zombie that only its parent
// has yet to reap. Waits up to two seconds for it.
bool Ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class RealEnvTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Env& env_ = RealEnv();
};

TEST_F(RealEnvTest, ReplaceFileCreatesWithModeLessUmaskAndKeepsExistingMode) {
  std::string fresh = dir_.path() + "/new.json";
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(env_.ReplaceFile(fresh, "abc", 0666).ok());
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(fresh), 0644u);
  EXPECT_EQ(ReadTestFile(fresh), "abc");

  std::string existing = dir_.path() + "/old.json";
  WriteTestFile(existing, "old content that is longer", 0600);
  ASSERT_TRUE(env_.ReplaceFile(existing, "new", 0644).ok());
  EXPECT_EQ(ModeOf(existing), 0600u);
  EXPECT_EQ(ReadTestFile(existing), "new");
}

// What a replacement cut short leaves is told apart by its name alone: its
// file's name, ".tmp" and 16 hexadecimal digits; nothing else goes.
TEST_F(RealEnvTest, RemoveLeftoverTemporariesTakesOnlyReplacementsOfThatFile) {
  const std::string path = dir_.path() + "/telemetry.json";
  WriteTestFile(path, "{}");
  const std::vector<std::string> leftovers = {"telemetry.json.tmp0123456789abcdef",
                                              "telemetry.json.tmpfedcba9876543210"};
  const std::vector<std::string> others = {"telemetry.json.tmp0123",
                                           "telemetry.json.tmp0123456789abcdefg",
                                           "telemetry.json.tmpxyz3456789abcdef",
                                           "telemetry.json.bak",
                                           "status.json.tmp0123456789abcdef",
                                           "telemetry.json"};
  for (const std::string& name : leftovers) WriteTestFile(dir_.path() + "/" + name, "{\"o");
  for (const std::string& name : others) WriteTestFile(dir_.path() + "/" + name, "x");
  ASSERT_EQ(::mkdir((dir_.path() + "/telemetry.json.tmp00000000000000aa").c_str(), 0700), 0);
  base::Result<int> removed = env_.RemoveLeftoverTemporaries(path);
  ASSERT_TRUE(removed.ok()) << removed.status().ToString();
  EXPECT_EQ(*removed, 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = others;
  want.push_back("telemetry.json.tmp00000000000000aa");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // A file in a folder that is not there has none.
  removed = env_.RemoveLeftoverTemporaries(dir_.path() + "/missing/telemetry.json");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0);
}

// A bare name (relative to the working directory) is the file's whole name:
// the leftovers of "x.json" are taken, and nothing whose name merely ends
// like them.
TEST_F(RealEnvTest, RemoveLeftoverTemporariesOfABareName) {
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  WriteTestFile(dir_.path() + "/x.json", "{}");
  WriteTestFile(dir_.path() + "/x.json.tmp0123456789abcdef", "{");
  WriteTestFile(dir_.path() + "/json.tmp0123456789abcdef", "kept");
  base::Result<int> removed = env_.RemoveLeftoverTemporaries("x.json");
  std::filesystem::current_path(was);
  ASSERT_TRUE(removed.ok()) << removed.status().ToString();
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/x.json.tmp0123456789abcdef"));
  EXPECT_EQ(ReadTestFile(dir_.path() + "/json.tmp0123456789abcdef"), "kept");
}

// A file a service account owns, readable by it alone, stays its own: the
// replacement is made by root and would otherwise be root's.
TEST_F(RealEnvTest, ReplaceFileKeepsAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = dir_.path() + "/telemetry.json";
  WriteTestFile(path, "{}", 0600);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_TRUE(env_.ReplaceFile(path, "{\"opt-in\": \"yes\"}", 0644).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadTestFile(path), "{\"opt-in\": \"yes\"}");
}

TEST_F(RealEnvTest, ReplaceFileFailureLeavesOldContentAndNoTemporaries) {
  std::string path = dir_.path() + "/sub/x.json";  // directory missing
  base::Status s = env_.ReplaceFile(path, "data", 0644);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("no such file or directory"), std::string::npos) << s.message();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(RealEnvTest, ReadFileErrorsNamePathAndReason) {
  auto r = env_.ReadFile(dir_.path() + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsNotFound());
  EXPECT_EQ(r.status().message(), "open " + dir_.path() + "/missing: no such file or directory");
  auto d = env_.ReadFile(dir_.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().message(), "read " + dir_.path() + ": is a directory");
}

TEST_F(RealEnvTest, ListingGivesTypesWithoutFollowingLinks) {
  WriteTestFile(dir_.path() + "/f", "x");
  ASSERT_EQ(::mkdir((dir_.path() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", (dir_.path() + "/link").c_str()), 0);
  auto top = env_.OpenDir(dir_.path());
  ASSERT_TRUE(top.ok());
  std::map<std::string, FileType> seen;
  ASSERT_TRUE(env_.ScanDirAt(top->get(), dir_.path(),
                             [&seen](DirEntry& e) {
                               seen[e.name] = e.type;
                               return true;
                             })
                  .ok());
  EXPECT_EQ(seen, (std::map<std::string, FileType>{{"d", FileType::kDirectory},
                                                   {"f", FileType::kRegular},
                                                   {"link", FileType::kSymlink}}));
  EXPECT_EQ(env_.OpenDir(dir_.path() + "/nope").status().message(),
            "open " + dir_.path() + "/nope: no such file or directory");
}

TEST_F(RealEnvTest, RunProgramFeedsInputAndDrainsLargeOutput) {
  std::string tool = dir_.path() + "/tool";
  // Writes 1 MiB before reading its input: must not deadlock.
  WriteTestFile(
      tool,
      "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' a\necho \"arg=$1\"\ncat\necho err >&2\n",
      0755);
  auto r = env_.RunProgram(tool, "username", "dummy reader", kNoHurry);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->exit_status, 0);
  ASSERT_EQ(r->output.size(), 1048576u + std::string("arg=username\ndummy reader").size());
  EXPECT_EQ(r->output.substr(1048576), "arg=username\ndummy reader");
}

TEST_F(RealEnvTest, RunProgramReportsExitStatusAndStartFailure) {
  std::string tool = dir_.path() + "/fail";
  WriteTestFile(tool, "#!/bin/sh\necho partial\nexit 3\n", 0755);
  auto r = env_.RunProgram(tool, "password", "", kNoHurry);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->output, "partial\n");
  auto missing = env_.RunProgram(dir_.path() + "/nope", "x", "", kNoHurry);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("no such file or directory"), std::string::npos);
}

// A program that does not end in time is killed with everything it
// started: here a child that would keep its output open for good.
TEST_F(RealEnvTest, RunProgramKillsTheProcessGroupWhenTimeRunsOut) {
  std::string tool = dir_.path() + "/stuck";
  WriteTestFile(tool, "#!/bin/sh\nsleep 1000 &\necho $!\necho $$\nexec sleep 1000\n", 0755);
  auto r = env_.RunProgram(tool, "username", "dummy reader", std::chrono::milliseconds(300));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_status, 128 + SIGKILL);
  std::istringstream printed(r->output);
  std::vector<pid_t> pids;
  for (pid_t pid; printed >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u) << r->output;
  for (pid_t pid : pids) EXPECT_TRUE(Ended(pid)) << "process " << pid << " still runs";

  // A program that ends in time is no time-out.
  WriteTestFile(tool, "#!/bin/sh\necho done\n", 0755);
  r = env_.RunProgram(tool, "username", "", std::chrono::milliseconds(5000));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->output, "done\n");
}

TEST_F(RealEnvTest, MakeDirectoryGivesExactModeAndLeavesExistingAlone) {
  const std::string run = dir_.path() + "/run";
  mode_t old_mask = ::umask(077);
  base::Status made = env_.MakeDirectory(run, 0755);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(ModeOf(run), 0755u);

  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  EXPECT_TRUE(env_.MakeDirectory(run, 0755).ok());
  EXPECT_EQ(ModeOf(run), 0700u);

  base::Status missing_parent = env_.MakeDirectory(dir_.path() + "/no/run", 0755);
  EXPECT_EQ(missing_parent.message(),
            "mkdir " + dir_.path() + "/no/run: no such file or directory");
}

// flock locks belong to an open file, so a second open in the same process
// stands for a second instance.
TEST_F(RealEnvTest, TryLockFileIsExclusiveUntilTheHolderCloses) {
  const std::string path = dir_.path() + "/agent.pid";
  base::Result<base::UniqueFd> first = env_.TryLockFile(path, 0644);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->valid());
  ASSERT_TRUE(env_.RewriteOpenFile(*first, path, "123456\n").ok());
  ASSERT_TRUE(env_.RewriteOpenFile(*first, path, "77\n").ok());
  EXPECT_EQ(ReadTestFile(path), "77\n");

  base::Result<base::UniqueFd> second = env_.TryLockFile(path, 0644);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_FALSE(second->valid());
  EXPECT_EQ(ReadTestFile(path), "77\n") << "a refused locker leaves the file alone";

  first->Reset();
  base::Result<base::UniqueFd> third = env_.TryLockFile(path, 0644);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->valid());

  base::Result<base::UniqueFd> nowhere = env_.TryLockFile(dir_.path() + "/no/agent.pid", 0644);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.status().message(),
            "open " + dir_.path() + "/no/agent.pid: no such file or directory");
}

// The service manager's side of the notification socket: a datagram socket
// this test binds and reads.
TEST_F(RealEnvTest, NotifyServiceManagerSendsOnlyWhenAsked) {
  const std::string path = dir_.path() + "/notify";
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{0, 300000};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  ::unsetenv("NOTIFY_SOCKET");
  env_.NotifyServiceManager("STATUS=not asked for");  // no socket named: nothing is sent
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  env_.NotifyServiceManager("STATUS=discovering");
  env_.NotifyServiceManager("READY=1\nSTATUS=serving");
  ::unsetenv("NOTIFY_SOCKET");

  std::vector<std::string> got;
  char buf[256];
  for (ssize_t n; (n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0;) {
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"STATUS=discovering", "READY=1\nSTATUS=serving"}));
}

}  // namespace
}  // namespace env

namespace env {
namespace {

// The calls relative to an open directory, as the spool's staging uses
// them: a rename that never replaces, stamps that tell a changed file, a
// read bounded by the size seen at open.
TEST(DirectoryAtTest, RenameStatReadAndRemoveRelativeToDirectories) {
  TempDir dir;
  const std::string d = dir.path();
  Env& env = RealEnv();
  WriteTestFile(d + "/a", "first");
  WriteTestFile(d + "/sub/a", "second");
  auto top = env.OpenDir(d);
  ASSERT_TRUE(top.ok()) << top.status().ToString();
  auto sub = env.OpenDirAt(top->get(), "sub", d + "/sub");
  ASSERT_TRUE(sub.ok()) << sub.status().ToString();
  ASSERT_EQ(::symlink(d.c_str(), (d + "/link").c_str()), 0);
  EXPECT_FALSE(env.OpenDirAt(top->get(), "link", d + "/link").ok());

  // No replacing: the clash is told apart and nothing moves.
  base::Status clash = env.RenameAt(top->get(), "a", sub->get(), "a", false, d + "/a");
  EXPECT_EQ(clash.code(), base::Status::Code::kAlreadyExists) << clash.ToString();
  EXPECT_EQ(ReadTestFile(d + "/a"), "first");
  EXPECT_EQ(ReadTestFile(d + "/sub/a"), "second");
  EXPECT_TRUE(env.RenameAt(top->get(), "a", sub->get(), "b", false, d + "/a").ok());
  EXPECT_EQ(ReadTestFile(d + "/sub/b"), "first");
  EXPECT_TRUE(env.RenameAt(sub->get(), "b", sub->get(), "a", true, d + "/sub/b").ok());
  EXPECT_EQ(ReadTestFile(d + "/sub/a"), "first");
  EXPECT_TRUE(env.RenameAt(top->get(), "gone", sub->get(), "x", false, d + "/gone").IsNotFound());

  // What was read is what the stamp describes; an append, or a rename
  // over it, shows.
  auto opened = env.OpenRegularFileAt(sub->get(), "a", d + "/sub/a");
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  EXPECT_TRUE(opened->stamp.is_regular());
  EXPECT_EQ(opened->stamp.size, 5);
  WriteTestFile(d + "/sub/a", "first and more");  // grows while being read
  char buf[64];
  auto read = env.ReadUpTo(opened->fd.get(), buf, static_cast<size_t>(opened->stamp.size), "x");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(buf, *read), "first");
  auto now = env.StatAt(sub->get(), "a", d + "/sub/a");
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(opened->stamp.Unchanged(*now));
  EXPECT_TRUE(now->Unchanged(*env.StatAt(sub->get(), "a", "x")));
  WriteTestFile(d + "/other", "first and more");
  ASSERT_TRUE(env.RenameAt(top->get(), "other", sub->get(), "a", true, "x").ok());
  EXPECT_FALSE(now->Unchanged(*env.StatAt(sub->get(), "a", "x")));
  EXPECT_TRUE(env.StatAt(top->get(), "", d)->is_dir());

  for (const char* name : {"link", "sub"}) {
    auto r = env.OpenRegularFileAt(top->get(), name, d + "/" + name);
    EXPECT_EQ(r.status().code(), base::Status::Code::kNotRegularFile) << name;
  }
  EXPECT_TRUE(env.OpenRegularFileAt(top->get(), "missing", d + "/missing").status().IsNotFound());
  WriteTestFile(d + "/empty", "");
  auto empty = env.OpenRegularFileAt(top->get(), "empty", d + "/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*env.ReadUpTo(empty->fd.get(), buf, sizeof buf, d + "/empty"), 0u);

  // Listing the same descriptor twice starts over each time.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> listed;
    ASSERT_TRUE(env.ScanDirAt(sub->get(), d + "/sub",
                              [&listed](DirEntry& e) {
                                listed.push_back(e.name);
                                return true;
                              })
                    .ok());
    EXPECT_EQ(listed, std::vector<std::string>{"a"});
  }
  EXPECT_EQ(env.MakeDirAt(top->get(), "sub", 0700, d + "/sub").code(),
            base::Status::Code::kAlreadyExists);
  EXPECT_EQ(env.RemoveAt(top->get(), "sub", true, d + "/sub").message(),
            "remove " + d + "/sub: directory not empty");
  EXPECT_TRUE(env.RemoveAt(sub->get(), "a", false, d + "/sub/a").ok());
  EXPECT_TRUE(env.RemoveAt(top->get(), "sub", true, d + "/sub").ok());
}

// Entries that are not regular files (a socket, a FIFO, a device node) are
// never opened: the type is looked at first (inotify would see an open).
// A scan gives each entry's type and inode, and stops when asked to.
TEST(DirectoryAtTest, SpecialFilesAreNeverOpenedAndAScanStopsWhenAsked) {
  TempDir dir;
  const std::string d = dir.path();
  Env& env = RealEnv();
  WriteTestFile(d + "/regular", "x");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = d + "/socket";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> special = {"fifo", "socket"};
  // A device node needs the right to make one (root).
  if (::mknod((d + "/device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    special.push_back("device");
  }
  auto top = env.OpenDir(d);
  ASSERT_TRUE(top.ok());
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), d.c_str(), IN_OPEN), 0);
  for (const std::string& name : special) {
    auto r = env.OpenRegularFileAt(top->get(), name, d + "/" + name);
    EXPECT_EQ(r.status().code(), base::Status::Code::kNotRegularFile) << name;
    EXPECT_EQ(r.status().message(), "open " + d + "/" + name + ": not a regular file");
  }
  EXPECT_TRUE(env.OpenRegularFileAt(top->get(), "regular", d + "/regular").ok());
  std::vector<std::string> opened;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      opened.push_back(e->len > 0 ? e->name : "");
      at += sizeof(inotify_event) + e->len;
    }
  }
  EXPECT_EQ(opened, std::vector<std::string>{"regular"});

  std::map<std::string, FileType> types;
  struct stat regular;
  ASSERT_EQ(::stat((d + "/regular").c_str(), &regular), 0);
  ASSERT_TRUE(env.ScanDirAt(top->get(), d,
                            [&](DirEntry& e) {
                              if (e.name == "regular") {
                                EXPECT_EQ(e.inode, regular.st_ino);
                              }
                              types[std::move(e.name)] = e.type;
                              return true;
                            })
                  .ok());
  for (const std::string& name : special) EXPECT_EQ(types[name], FileType::kOther) << name;
  EXPECT_EQ(types["regular"], FileType::kRegular);
  size_t seen = 0;
  ASSERT_TRUE(env.ScanDirAt(top->get(), d, [&](DirEntry&) { return ++seen < 2; }).ok());
  EXPECT_EQ(seen, 2u);
}

// Whether process `pid` catches `signo` (its handler is installed).
bool Catches(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
    }
  }
  return false;
}

// A child waits for the signal while the test sends it; the wait must end
// whatever thread or state the signal meets (sanitizer runtimes defer
// handlers to the next blocking call they know).
TEST(WaitForSignalTest, ReturnsOnSigintOrSigtermSentDuringTheWait) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RealEnv().WaitForSignal();
      ::_exit(7);
    }
    for (int i = 0; i < 1000 && !Catches(pid, signo); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the child settle in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::kill(pid, signo), 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "still waiting 10 s after the signal";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
  }
}

// 1,000 peers need 1,000 descriptors: a daemon started with the usual soft
// limit of 1024 would refuse connections and fail its file opens.
TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardOne) {
  rlimit original;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 64)
    GTEST_SKIP() << "hard limit too low";
  rlimit low = original;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit now;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

// The test seam's faults: the n-th operation (of a kind) fails once with
// the errno asked for, in the real operation's words, or the process dies
// there; every operation is counted and traced either way.
TEST(TestEnvFaultTest, TheNthOperationFailsOrKills) {
  TempDir dir;
  const std::string file = dir.path() + "/f";
  WriteTestFile(file, "x");
  TestEnv env;
  env.SetFault({FileOp::kReadFile, 2, ENOSPC, false});
  EXPECT_TRUE(env.ReadFile(file).ok());
  EXPECT_TRUE(env.OpenForAppend(file, 0644).ok());  // another kind: not counted for the fault
  EXPECT_FALSE(env.fault_hit());
  base::Result<std::string> failed = env.ReadFile(file);
  EXPECT_EQ(failed.status().message(), "open " + file + ": no space left on device");
  EXPECT_TRUE(env.fault_hit());
  EXPECT_TRUE(env.ReadFile(file).ok());  // once only
  env.SetFault({std::nullopt, 1, ENOENT, false});
  EXPECT_TRUE(env.RenameAt(AT_FDCWD, file, AT_FDCWD, file + "2", false, file).IsNotFound());
  EXPECT_EQ(ReadTestFile(file), "x");  // the failed operation did nothing
  EXPECT_EQ(env.file_ops(), 5u);
  EXPECT_EQ(env.file_ops(FileOp::kReadFile), 3u);
  EXPECT_EQ(env.file_op_trace().front(), "ReadFile " + file);
  EXPECT_EQ(env.file_op_trace().back(), "RenameAt " + file);

  const pid_t child = ::fork();
  if (child == 0) {
    env.SetFault({FileOp::kOpenForAppend, 1, 0, true});
    (void)env.ReadFile(file);
    (void)env.OpenForAppend(file, 0644);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace env
