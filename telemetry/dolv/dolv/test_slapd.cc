/*
 * Builds a throwaway LDAP server for tests: generated schema, configuration and LDIF text go into
 * a directory, slapadd loads them, and slapd then serves the result. Slapd::Start drives this in a
 * fixed order, since slapadd reads the written files and slapd opens the databases slapadd filled.
 * Child processes append to one log, whose text is put into the error messages when a step fails.
 * EnterPrivateNetwork is separate and must come before Start, as a slapd forked earlier would stay
 * in the old network namespace.
 */
#include "telemetry/dolv/dolv/test_slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/str_util.h"
#include "platform/base/unique_fd.h"
#include "platform/env/test_env.h"

namespace dolv::testing {

using base::Result;
using base::Status;

namespace {

// Absolute paths, because Spawn uses execv, which does not search PATH.
constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSlapadd[] = "/usr/sbin/slapadd";

// How long slapd may take to accept connections; it usually needs well
// under a second.
constexpr std::chrono::seconds kStartLimit{20};

// telemetryContainer is auxiliary so that it can be added to entries of different structural
// classes, here organizationalUnit and locality. networkAddress holds octet strings, which lets
// the TRQ3 value contain NULs.
constexpr char kSchema[] = R"(
attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'telemetry-server-info'
  DESC 'DN of the telemetry server object serving this container'
  EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'networkAddress'
  DESC 'address type number, "#" and the address'
  EQUALITY octetStringMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )
objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'telemetryContainer' AUXILIARY
  MAY telemetry-server-info )
objectclass ( 1.3.6.1.4.1.99999.2.2 NAME 'TRQServer' SUP top STRUCTURAL
  MUST cn MAY networkAddress )
)";

// The blank line at the end closes the LDIF record, so results can be joined directly.
std::string Server(const std::string& parent) {
  return base::StrCat("dn: cn=localhost,", parent, "\nobjectClass: device\ncn: localhost\n\n");
}

// Returns two records, the container and then the server below it, keeping parents ahead of
// children. For "l" and "lab" these are l=lab,o=acme and cn=localhost,l=lab,o=acme.
std::string Container(const std::string& rdn_attr, const std::string& rdn_value,
                      const std::string& object_class, const std::string& telemetry_server) {
  std::string dn = base::StrCat(rdn_attr, "=", rdn_value, ",o=acme");
  std::string out = base::StrCat("dn: ", dn, "\nobjectClass: ", object_class, "\n");
  // An empty name leaves out the auxiliary class as well as the attribute.
  if (!telemetry_server.empty()) {
    base::StrAppend(
        &out, "objectClass: telemetryContainer\ntelemetry-server-info: ", telemetry_server, "\n");
  }
  base::StrAppend(&out, rdn_attr, ": ", rdn_value, "\n\n", Server(dn));
  return out;
}

// o=acme must come first, as every other entry lies below it. The double colon in the TRQ3 record
// marks a base64 value, since plain LDIF text cannot carry NULs.
std::string AcmeLdif() {
  std::string out =
      "dn: o=acme\nobjectClass: organization\no: acme\n\n"
      "dn: ou=services,o=acme\nobjectClass: organizationalUnit\nou: services\n\n"
      "dn: cn=TRQ1,ou=services,o=acme\nobjectClass: TRQServer\ncn: TRQ1\n"
      "networkAddress: 9#10.1.2.3\nnetworkAddress: 13#ldap://10.9.8.7:389\n\n"
      "dn: cn=TRQ2,ou=services,o=acme\nobjectClass: TRQServer\ncn: TRQ2\n"
      "networkAddress: 9#10.1.2.3\nnetworkAddress: 13#ldaps://10.1.2.3:636\n\n"
      // "13#ldap://10.1.2.3" with a NUL after every character but the last.
      "dn: cn=TRQ3,ou=services,o=acme\nobjectClass: TRQServer\ncn: TRQ3\n"
      "networkAddress:: MQAzACMAbABkAGEAcAA6AC8ALwAxADAALgAxAC4AMgAuADM=\n\n";
  out += Container("ou", "servers", "organizationalUnit", "cn=TRQ1,ou=services,o=acme");
  out += Container("l", "lab", "locality", "cn=TRQ1,ou=services,o=acme");
  out += Container("ou", "lonely", "organizationalUnit", "");
  out += Container("ou", "wrongclass", "organizationalUnit", "ou=services,o=acme");
  out += Container("ou", "noaddr", "organizationalUnit", "cn=TRQ2,ou=services,o=acme");
  out += Container("ou", "nuls", "organizationalUnit", "cn=TRQ3,ou=services,o=acme");
  return out;
}

// The entry is the suffix of its own database, so it loads as a root although o=gone has no entry.
std::string OrphansLdif() {
  return "dn: ou=orphans,o=gone\nobjectClass: organizationalUnit\nou: orphans\n\n" +
         Server("ou=orphans,o=gone");
}

// Order matters: a directive after a "database" line belongs to that database, so the schema,
// module and TLS settings come first, and the rootdn applies to o=acme alone. Paths are inserted
// unquoted and must not contain whitespace.
std::string SlapdConf(const std::string& dir, const SlapdOptions& o) {
  return base::StrCat(
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include ",
      dir,
      "/telemetry.schema\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "pidfile ",
      dir,
      "/slapd.pid\n"
      "TLSCertificateFile ",
      o.cert_file,
      "\n"
      "TLSCertificateKeyFile ",
      o.key_file,
      "\n"
      "database mdb\n"
      "suffix \"o=acme\"\n"
      "rootdn \"",
      kAdminDn,
      "\"\n"
      "rootpw ",
      kAdminPassword,
      "\n"
      "directory ",
      dir,
      "/acme\n"
      "maxsize 16777216\n"
      "database mdb\n"
      "suffix \"ou=orphans,o=gone\"\n"
      "directory ",
      dir,
      "/orphans\n"
      "maxsize 16777216\n");
}

// Runs `argv` with its output appended to `log`; the child is killed if
// this process dies.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to the strings in argv. The array is built before the fork, so the child
  // need not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Status::FromErrno("fork", argv[0], errno);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would follow; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Append mode keeps the successive slapadd and slapd runs from overwriting each other's
    // output. Only the copies on 1 and 2 survive the exec.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // A failed exec is not reported here: the child ends with status 127, which the caller sees when
  // it waits.
  return pid;
}

// Runs `argv` to its end, for at most kStartLimit (slapadd loads a few
// entries in well under a second): a stuck run is killed and reported.
Status RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  Result<pid_t> pid = Spawn(argv, log);
  if (!pid.ok()) return pid.status();
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    // WNOHANG yields 0 while the child still runs, which leads to the deadline check and another
    // round.
    const pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) break;
    if (done < 0 && errno != EINTR) return Status::FromErrno("waitpid", argv[0], errno);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      return Status::Error(base::StrCat(argv[0], " did not finish within ", kStartLimit.count(),
                                        " s: ", env::ReadTestFile(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Death by a signal counts as failure too; the exit status has meaning only after a normal exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Status::Error(base::StrCat(argv[0], " failed: ", env::ReadTestFile(log)));
  }
  return Status::Ok();
}

// Tests the TCP connection only; no TLS or LDAP exchange takes place.
bool Accepts(const std::string& ip, int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The text goes out in a single write, because the kernel takes an id map in one call; a short
// write counts as failure.
Status WriteProcFile(const char* path, const std::string& text) {
  base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Status::FromErrno("write", path, errno);
  }
  return Status::Ok();
}

// A new network namespace starts with its loopback interface down. The socket serves only as a
// handle for the ioctls.
Status LoopbackUp() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP preserves the others.
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return Status::FromErrno("ioctl", "lo", errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) return Status::FromErrno("ioctl", "lo", errno);
  return Status::Ok();
}

Status EnterOnce() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return Status::FromErrno("unshare", "CLONE_NEWNET", errno);
    // Not privileged: a user namespace in which we are root.
    uid_t uid = ::getuid();
    // Both ids are read before unshare; inside the new user namespace they would show as unmapped
    // until the maps are written.
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return Status::FromErrno("unshare", "CLONE_NEWUSER|CLONE_NEWNET", errno);
    }
    // An unprivileged process may write gid_map only after setgroups is denied, so this comes
    // first.
    Status s = WriteProcFile("/proc/self/setgroups", "deny");
    // With uid 1000 the text is "0 1000 1": id 0 inside stands for 1000 outside, for a range of
    // one.
    if (s.ok()) s = WriteProcFile("/proc/self/uid_map", base::StrCat("0 ", uid, " 1"));
    if (s.ok()) s = WriteProcFile("/proc/self/gid_map", base::StrCat("0 ", gid, " 1"));
    if (!s.ok()) return s;
  }
  return LoopbackUp();
}

}  // namespace

Status EnterPrivateNetwork() {
  // The static keeps a failure as well as a success. Another unshare would move the caller to a
  // fresh namespace, cut off from servers started in the first.
  static const Status result = EnterOnce();
  return result;
}

Result<std::unique_ptr<Slapd>> Slapd::Start(const std::string& dir, const SlapdOptions& o) {
  if (::access(kSlapd, X_OK) != 0) {
    return Status::Error(base::StrCat(kSlapd, " is missing: install the slapd package"));
  }
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/acme").c_str(), 0700);
  ::mkdir((dir + "/orphans").c_str(), 0700);
  env::WriteTestFile(dir + "/telemetry.schema", kSchema);
  env::WriteTestFile(dir + "/slapd.conf", SlapdConf(dir, o));
  env::WriteTestFile(dir + "/acme.ldif", AcmeLdif());
  env::WriteTestFile(dir + "/orphans.ldif", OrphansLdif());
  const std::string conf = dir + "/slapd.conf";
  const std::string log = dir + "/slapd.log";
  const std::pair<const char*, const char*> databases[] = {{"o=acme", "/acme.ldif"},
                                                           {"ou=orphans,o=gone", "/orphans.ldif"}};
  // -b selects the database by its suffix, so each LDIF file reaches its own; the first failure
  // ends the start.
  for (const auto& [suffix, ldif] : databases) {
    Status s = RunToEnd({kSlapadd, "-q", "-f", conf, "-b", suffix, "-l", dir + ldif}, log);
    if (!s.ok()) return s;
  }

  std::string urls;
  if (o.ldaps) urls += base::StrCat("ldaps://", o.ip, ":636/ ");
  if (o.ldap) urls += base::StrCat("ldap://", o.ip, ":389/");
  // -d keeps slapd in the foreground, so it stays our child.
  Result<pid_t> pid = Spawn({kSlapd, "-f", conf, "-h", urls, "-d", "0"}, log);
  if (!pid.ok()) return pid.status();
  // From here on the object owns the child, so each error return below stops it through the
  // destructor.
  std::unique_ptr<Slapd> slapd(new Slapd(*pid, log));

  const int port = o.ldap ? 389 : 636;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!Accepts(o.ip, port)) {
    int status;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      // The child has just been reaped and its pid may be reused, so the destructor must not
      // signal it.
      slapd->pid_ = -1;
      return Status::Error(base::StrCat("slapd ended at start: ", env::ReadTestFile(log)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Status::Error(base::StrCat("slapd does not answer: ", env::ReadTestFile(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With both ports enabled the loop waited for 389 only; 636 gets one check without further
  // waiting.
  if (o.ldaps && o.ldap && !Accepts(o.ip, 636)) {
    return Status::Error(base::StrCat("slapd does not listen on 636: ", env::ReadTestFile(log)));
  }
  return slapd;
}

Slapd::~Slapd() {
  // Passing -1 to kill would signal every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {  // up to 5 s for a clean stop
    int status;
    // A successful waitpid also reaps the child, so no zombie remains.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait may block.
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace dolv::testing
