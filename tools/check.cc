/*
 * Tries, one after another, what the agent needs to start and register, and reports each part as
 * ok, failed or skipped with a reason. RunChecks drives the checks in a fixed order, because later
 * ones use what earlier ones found: the certificate serves the key check, mhx.conf and the
 * credentials open the directory, the directory gives the telemetry server's address, and the last
 * check connects to it. A check begins as failed or skipped and becomes ok only where it succeeds.
 * The agent's own functions run against a log kept in memory, whose lines can become the detail of
 * a check.
 */
#include "tools/check.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "platform/base/printable.h"
#include "platform/base/str_util.h"
#include "platform/base/unique_fd.h"
#include "platform/env/env.h"
#include "platform/https/client.h"
#include "platform/ldap/conn.h"
#include "platform/log/logger.h"
#include "platform/x509/certificate.h"
#include "platform/x509/key_pair.h"
#include "platform/x509/trust_store.h"
#include "telemetry/agent/config/config_file.h"
#include "telemetry/agent/starthttp/init_client.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"
#include "telemetry/dolv/discover/credential_tool.h"
#include "telemetry/dolv/discover/server_config.h"
#include "telemetry/dolv/discover/typed_name.h"
#include "telemetry/dolv/dolv/connection.h"
#include "telemetry/dolv/dolv/discovery.h"

namespace ctl {

namespace {

using base::StrCat;
using Verdict = CheckLine::Verdict;

// A log line: "YYYY/MM/DD HH:MM:SS message".
constexpr size_t kLogPrefixBytes = 20;

// The directory part of a path, found from the text alone: "/a/b" gives "/a", "/b" gives "/", and
// "b" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The log of the agent's code run here, kept in memory: the lines become
// the details of the checks.
class CapturedLog {
 public:
  // The logger's clock holds env by reference, so env must outlive this object. The logger takes
  // over the memory file, and a duplicate descriptor is kept for reading it back. If the file
  // cannot be made, read_fd_ stays invalid and Take returns no lines.
  explicit CapturedLog(env::Env& env) : logger_([&env] { return env.Now(); }) {
    base::UniqueFd fd(::memfd_create("telemetry-agent-ctl-check", MFD_CLOEXEC));
    if (fd.valid()) read_fd_.Reset(::dup(fd.get()));
    logger_.SetDestination(std::move(fd));
  }

  logging::Logger& logger() { return logger_; }

  // The messages logged since the last call, without their date.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    if (!read_fd_.valid()) return lines;
    std::string text;
    char buf[4096];
    for (;;) {
      // The duplicate shares its file offset with the logger's descriptor. Reading at a position
      // of our own leaves that offset alone, so later log lines still go where they should.
      ssize_t n = ::pread(read_fd_.get(), buf, sizeof buf, read_);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      read_ += n;
    }
    size_t at = 0;
    while (at < text.size()) {
      // A last line without a newline is still taken. The first 20 bytes are cut, so "2026/12/15
      // 10:05:00 bind failed" becomes "bind failed"; a shorter line has no full prefix and is kept
      // whole.
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      lines.push_back(line.size() >= kLogPrefixBytes ? line.substr(kLogPrefixBytes) : line);
      at = nl + 1;
    }
    return lines;
  }

 private:
  logging::Logger logger_;
  base::UniqueFd read_fd_;
  // How many bytes earlier calls have read, which is where the next Take starts.
  off_t read_ = 0;
};

// {"a", "b"} becomes "a; b", so that several log lines fit into the one line of a check.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) base::StrAppend(&out, out.empty() ? "" : "; ", l);
  return out;
}

// --- the local files

CheckLine CheckLogFolder(const telemetry::Paths& paths) {
  CheckLine line{"log folder", Verdict::kFail, ""};
  const std::string dir = DirName(paths.log_file);
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as the log folder.
  if (::stat(dir.c_str(), &st) != 0) {
    line.detail = StrCat(base::Status::FromErrno("stat", dir, errno).message(),
                         " (the agent exits with status 1 without its log)");
    return line;
  }
  if (!S_ISDIR(st.st_mode)) {
    line.detail = StrCat(dir, " is not a directory");
    return line;
  }
  // Asked without writing: the log is not made here.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    // access judges by the real user id of this process, so the answer holds for the user who runs
    // the tool. Making a file in a directory needs both write and search permission.
    line.detail = StrCat(dir, " is not writable: ", base::ErrnoText(errno));
    return line;
  }
  // lstat does not follow links, so a symbolic link in place of the log is reported as not a
  // regular file.
  if (::lstat(paths.log_file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      line.detail = StrCat(paths.log_file, " is not a regular file");
      return line;
    }
    if (::access(paths.log_file.c_str(), W_OK) != 0) {
      line.detail = StrCat(paths.log_file, " is not writable: ", base::ErrnoText(errno));
      return line;
    }
    line.verdict = Verdict::kOk;
    line.detail = StrCat(paths.log_file, " writable (", st.st_size, " bytes)");
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat(dir, " writable; the agent makes ", paths.log_file);
  return line;
}

CheckLine CheckTelemetryConf(const telemetry::Context& ctx) {
  CheckLine line{"telemetry.json", Verdict::kFail, ""};
  base::Result<std::string> text = ctx.env->ReadFile(ctx.paths.telemetry_conf);
  if (!text.ok()) {
    line.detail = StrCat(text.status().message(), " (the agent exits with status 1)");
    return line;
  }
  agent::TelemetryConf conf;
  if (base::Status s = agent::DecodeTelemetryConf(*text, &conf); !s.ok()) {
    line.detail =
        StrCat(ctx.paths.telemetry_conf, ": ", s.message(), " (the agent exits with status 1)");
    return line;
  }
  const std::string opt_in = StrCat("opt-in \"", base::Printable(conf.OptIn, 100), "\"");
  // With a GUID there is nothing to store, so the permissions of the folder do not matter. The
  // opt-in value is shown but has no say in the verdict: "no" is ok as well.
  if (!conf.GUID.empty()) {
    line.verdict = Verdict::kOk;
    line.detail = StrCat("GUID ", base::Printable(conf.GUID, 100), ", ", opt_in);
    return line;
  }
  // The agent stores a new GUID beside it at start.
  const std::string dir = DirName(ctx.paths.telemetry_conf);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    line.detail =
        StrCat("no GUID yet, and ", dir, " is not writable to store one: ", base::ErrnoText(errno),
               " (the agent exits with status 1)");
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat("no GUID yet: the agent makes and stores one at start; ", opt_in);
  return line;
}

// A certificate time as "2026-01-31 12:00:00 UTC", with its time_t.
bool CertTime(const ASN1_TIME* t, time_t* when, std::string* text) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // A null time is refused first, because ASN1_TIME_to_tm would take it as the current time. When
  // this returns false, the caller's time and text are untouched.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *when = ::timegm(&tm);
  // The text takes 23 characters and its end for a year of four digits. The time above comes from
  // timegm, which reads the fields as UTC, where mktime would apply the local time zone.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  *text = buf;
  return true;
}

// What CheckCertificate leaves for later checks, filled as far as it got: an expired certificate
// still has its pem and dns_name here.
struct CertificateFacts {
  bool read = false;     // the file could be read
  std::string pem;       // its content
  std::string dns_name;  // umxServerDNS
};

CheckLine CheckCertificate(const telemetry::Context& ctx, CertificateFacts* facts) {
  CheckLine line{"certificate", Verdict::kFail, ""};
  const std::string& path = ctx.paths.server_cert;
  base::Result<std::string> pem = ctx.env->ReadFile(path);
  if (!pem.ok()) {
    line.detail = pem.status().message();
    return line;
  }
  // Set before the content is parsed, so the key check can still try the pair when this check
  // fails further down.
  facts->read = true;
  facts->pem = *pem;
  base::Result<x509::Certificate> cert = x509::ParseFirstPemCertificate(*pem);
  if (!cert.ok()) {
    line.detail = StrCat(path, ": ", cert.status().message());
    return line;
  }
  facts->dns_name = cert->SubjectCommonName();
  time_t not_before = 0, not_after = 0;
  std::string from, until;
  if (!CertTime(X509_get0_notBefore(cert->get()), &not_before, &from) ||
      !CertTime(X509_get0_notAfter(cert->get()), &not_after, &until)) {
    line.detail = StrCat(path, ": unreadable validity dates");
    return line;
  }
  // The time comes from the env, so a fake clock works here too. Both ends count as valid: a
  // certificate is refused one second before its first moment or one second after its last, not at
  // either.
  const time_t now = std::chrono::system_clock::to_time_t(ctx.env->Now());
  if (now < not_before) {
    line.detail = StrCat(path, " is not valid before ", from);
    return line;
  }
  if (now > not_after) {
    line.detail = StrCat(path, " expired on ", until);
    return line;
  }
  if (facts->dns_name.empty()) {
    line.detail = StrCat(path,
                         ": the subject has no common name, which the agent registers as "
                         "its host and the directory's certificate must carry");
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat("CN ", base::Printable(facts->dns_name, 200),
                       " (the name the agent registers, and which the directory's certificate "
                       "must carry), valid until ",
                       until);
  return line;
}

// The key is read before the certificate is asked for, so a missing key is a failure even when the
// certificate is missing too. Skipped means that the key could be read but there is nothing to
// compare it with.
CheckLine CheckKey(const telemetry::Context& ctx, const CertificateFacts& cert) {
  CheckLine line{"key", Verdict::kFail, ""};
  base::Result<std::string> key = ctx.env->ReadFile(ctx.paths.server_key);
  if (!key.ok()) {
    line.detail = StrCat(key.status().message(), " (the agent registers nowhere without it)");
    return line;
  }
  if (!cert.read) {
    line.verdict = Verdict::kSkipped;
    line.detail = "needs the certificate";
    return line;
  }
  // Uses the pem as read, whatever the certificate check made of its dates, so an expired
  // certificate can still have a matching key.
  base::Result<x509::KeyPair> pair = x509::MakeKeyPair(cert.pem, *key);
  if (!pair.ok()) {
    line.detail = StrCat(ctx.paths.server_key, ": ", pair.status().message());
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat(ctx.paths.server_key, " belongs to the certificate");
  return line;
}

CheckLine CheckTrustStore(const telemetry::Context& ctx) {
  CheckLine line{"trust store", Verdict::kFail, ""};
  std::vector<std::string> files;
  x509::TrustStoreHooks hooks;
  // Collects the path of each file the loader reports as read. The hook refers to the local list,
  // so it must not be called after this function ends.
  hooks.on_file_read = [&files](const std::string& path) { files.push_back(path); };
  base::Result<x509::TrustStore> store = x509::LoadTrustStore(*ctx.env, ctx.paths.cert_dir, hooks);
  if (!store.ok()) {
    line.detail = store.status().message();
    return line;
  }
  std::string empty;
  for (const std::string& path : files) {
    base::Result<std::string> pem = ctx.env->ReadFile(path);
    x509::TrustStore one;
    // Each file is read again alone into a fresh store, to find those that add no certificate. A
    // file that cannot be read this second time is not listed.
    if (pem.ok() && one.AppendCertsFromPem(*pem) == 0) {
      base::StrAppend(&empty, empty.empty() ? "" : ", ", path);
    }
  }
  // An empty store fails the check, while single files without a certificate are only named in the
  // detail. Two files with three certificates between them give "2 files, 3 certificates in" and
  // the folder.
  if (store->size() == 0) {
    line.detail = StrCat(ctx.paths.cert_dir,
                         " holds no certificate: the directory and the telemetry server "
                         "cannot be trusted");
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail =
      StrCat(files.size(), files.size() == 1 ? " file, " : " files, ", store->size(),
             store->size() == 1 ? " certificate" : " certificates", " in ", ctx.paths.cert_dir);
  if (!empty.empty()) base::StrAppend(&line.detail, " (without a certificate: ", empty, ")");
  return line;
}

// The members are set together once mhx.conf has been read and its FDN converted, so without ok
// the name and the DN are empty.
struct ServerFacts {
  bool ok = false;
  std::string server_name;
  std::string dn;
};

CheckLine CheckServerConfig(const telemetry::Context& ctx, CapturedLog& log, ServerFacts* facts) {
  CheckLine line{"mhx.conf", Verdict::kFail, ""};
  base::Result<dolv::ServerCxt> cxt = dolv::GetServerCxt(ctx);
  if (!cxt.ok()) {
    line.detail = cxt.status().message();
    return line;
  }
  base::Result<std::string> dn = dolv::GetFdnLdapFormat(cxt->fdn);
  // Both steps have to succeed before anything goes into facts; the directory check is skipped
  // otherwise.
  if (!dn.ok()) {
    line.detail = StrCat("FDN ", base::Printable(cxt->fdn, 300), ": ", dn.status().message());
    return line;
  }
  facts->ok = true;
  facts->server_name = cxt->server_name;
  facts->dn = *dn;
  line.verdict = Verdict::kOk;
  line.detail =
      StrCat("server ", base::Printable(cxt->server_name, 200), ", DN ", base::Printable(*dn, 300));
  // Registration reads the name by a looser rule of its own.
  std::string registered = dolv::GetServerName(ctx);
  log.Take();
  // A difference is only noted. The verdict stays ok, but the reader learns under which name the
  // agent would register.
  if (registered != cxt->server_name) {
    base::StrAppend(&line.detail, " (registered as \"", base::Printable(registered, 200), "\")");
  }
  return line;
}

// --- the credential tool, bounded in time

struct Credentials {
  base::Status status;
  std::string user_name;
  std::string password;  // never shown
};

// The agent's own run of the tool, with its time limit: a tool that does not
// answer in time is stopped with everything it started.
Credentials RunCredentialTool(const telemetry::Context& ctx, std::chrono::milliseconds limit) {
  dolv::UserNamePwd got = dolv::GetUserNamePwd(ctx, limit);
  return Credentials{std::move(got.status), std::move(got.user_name), std::move(got.password)};
}

CheckLine CheckCredentialTool(const telemetry::Context& ctx, std::chrono::milliseconds limit,
                              Credentials* creds) {
  CheckLine line{"credential tool", Verdict::kFail, ""};
  *creds = RunCredentialTool(ctx, limit);
  const std::string& tool = ctx.paths.credential_tool;
  if (!creds->status.ok()) {
    // A tool that was stopped is named in the message already.
    const std::string& why = creds->status.message();
    // Puts the tool's path before the message unless the message already begins with it, so the
    // path does not appear twice.
    line.detail = why.starts_with(tool) ? why : StrCat(tool, ": ", why);
    return line;
  }
  // A run that reports no error can still have printed nothing. That fails here, and the same two
  // tests make the directory check skip.
  if (creds->user_name.empty()) {
    line.detail = StrCat(tool, " username printed nothing");
    return line;
  }
  if (creds->password.empty()) {
    line.detail = StrCat(tool, " password printed nothing");
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat("user ", base::Printable(creds->user_name, 300), ", a password (not shown)");
  return line;
}

// --- the directory and the telemetry server

CheckLine CheckDirectory(const telemetry::Context& ctx, CapturedLog& log, const ServerFacts& server,
                         const Credentials& creds, const CertificateFacts& cert,
                         const dolv::DirectoryLimits& limits, std::unique_ptr<ldap::Conn>* conn) {
  CheckLine line{"directory", Verdict::kSkipped, ""};
  // Asks again for what the earlier checks needed for ok, so no bind is tried with an empty name
  // or password. The certificate is not among the conditions: it only supplies the name shown in
  // the detail.
  if (!server.ok || !creds.status.ok() || creds.user_name.empty() || creds.password.empty()) {
    line.detail = "needs mhx.conf and the credentials";
    return line;
  }
  line.verdict = Verdict::kFail;
  // Drops older lines, so that those taken after the call belong to this connection alone.
  log.Take();
  base::Result<std::unique_ptr<ldap::Conn>> got =
      dolv::GetLDAPConn(ctx, server.server_name, creds.user_name, creds.password, limits);
  std::vector<std::string> lines = log.Take();
  if (!got.ok()) {
    // The logged lines are preferred because they can tell of more than one attempt, where the
    // status holds a single message. The status is used when nothing was logged.
    line.detail = lines.empty() ? got.status().message() : Join(lines);
    return line;
  }
  *conn = std::move(got).value();
  // The agent logs the first attempt's failure before it falls back.
  const std::string ldaps_failed = "Failed to stablish connection over port: ";
  // Takes TLS from the start as the way in, until a logged line tells of a failed first attempt.
  // The lines are compared from their beginning, which works because Take has cut the date. If the
  // agent's log text changes, the prefix above must change with it, or a StartTLS connection would
  // be shown as plain TLS.
  std::string how =
      StrCat(dolv::DirectoryAddress(server.server_name, telemetry::kLdapsPort), " over TLS");
  for (const std::string& l : lines) {
    if (l.starts_with(ldaps_failed)) {
      how = StrCat(dolv::DirectoryAddress(server.server_name, telemetry::kLdapPort),
                   " with StartTLS (", l, ")");
    }
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat(how, ", certificate valid for ", base::Printable(cert.dns_name, 200),
                       ", bound as ", base::Printable(creds.user_name, 300));
  return line;
}

// Borrows the connection, which is null unless the directory check succeeded. The address is set
// only together with ok, and the next check takes an empty one as its reason to skip.
CheckLine CheckDiscovery(const ServerFacts& server, ldap::Conn* conn, std::string* address) {
  CheckLine line{"telemetry server entry", Verdict::kSkipped, ""};
  if (conn == nullptr) {
    line.detail = "needs the directory";
    return line;
  }
  line.verdict = Verdict::kFail;
  // The agent's walk: from the server's own entry up to the top.
  base::Status last;
  for (const std::string& entry : dolv::BasesUpward(server.dn)) {
    base::Result<std::string> found =
        dolv::SearchTelemetry(*conn, entry, dolv::kTelemetryServerInfo);
    if (!found.ok()) {
      // Only the latest failure is kept, so the message at the end speaks of the last entry tried.
      last = found.status();
      continue;
    }
    base::Result<std::string> host = dolv::SearchNwAddress(*conn, *found, dolv::kNetworkAddress);
    // Once an entry names a telemetry server the walk is over, even if the address of that server
    // cannot be read: entries further up are not tried in its place.
    if (!host.ok()) {
      line.detail = StrCat(dolv::kTelemetryServerInfo, " on ", base::Printable(entry, 300),
                           " names ", base::Printable(*found, 300), ": ", host.status().message());
      return line;
    }
    *address = StrCat(*host, ":", telemetry::kTelemetryServerPort);
    line.verdict = Verdict::kOk;
    line.detail =
        StrCat(dolv::kTelemetryServerInfo, " on ", base::Printable(entry, 300), ": ",
               base::Printable(*found, 300), ", address ", base::Printable(*address, 300));
    return line;
  }
  line.detail =
      StrCat("no entry from ", base::Printable(server.dn, 300), " upward names one (",
             last.message(), "): the agent stores opt-in \"no\" and exits with status 32");
  return line;
}

CheckLine CheckTelemetryServer(const telemetry::Context& ctx, CapturedLog& log,
                               const std::string& address, const CheckOptions& options) {
  CheckLine line{"telemetry server", Verdict::kSkipped, ""};
  if (address.empty()) {
    line.detail = "needs the telemetry server entry";
    return line;
  }
  line.verdict = Verdict::kFail;
  // A state for this check alone, which goes away with it; InitClient leaves the HTTPS client in
  // it.
  agent::AgentState state;
  base::Status init = agent::InitClient(ctx, state);
  log.Take();
  // The client decides whether to go on, not the status of InitClient, because there can be a
  // client even when InitClient reports an error. That error is kept for the detail.
  std::shared_ptr<https::Client> client = state.agent_client();
  if (client == nullptr) {
    line.detail = StrCat("no HTTPS client: ", init.message());
    return line;
  }
  const std::string url = StrCat("https://", address, "/");
  base::Status s = client->Handshake(url, options.handshake_limit, options.verdict_wait);
  if (!s.ok()) {
    line.detail = s.message();
    // The missing client certificate may explain the failed handshake, so both reasons go into the
    // line.
    if (!init.ok()) base::StrAppend(&line.detail, " (no client certificate: ", init.message(), ")");
    return line;
  }
  line.verdict = Verdict::kOk;
  line.detail = StrCat(address, " took the TLS handshake with the client certificate");
  if (!init.ok()) {
    // Served without a client certificate: registration may still work.
    line.detail = StrCat(address, " took a TLS handshake without a client certificate (",
                         init.message(), ")");
  }
  return line;
}

}  // namespace

// Only lowers: with a limit of 5 s, a wait of 10 s becomes 5 s and one of 2 s stays. The limit
// holds for each wait by itself, so a whole run can take longer. A wait that is not in this list
// keeps its value, so a new one has to be added here.
void BoundWaits(std::chrono::milliseconds limit, CheckOptions* options) {
  for (std::chrono::milliseconds* wait :
       {&options->credential_tool_limit, &options->directory_limits.connect,
        &options->directory_limits.answer, &options->directory_limits.credential_tool,
        &options->handshake_limit, &options->verdict_wait}) {
    *wait = std::min(*wait, limit);
  }
}

// Runs all ten checks whatever their verdicts and returns their lines in that order. A failed
// check does not end the run; those that depend on it report themselves as skipped or failed.
std::vector<CheckLine> RunChecks(env::Env& env, const CheckOptions& options,
                                 const std::function<void(const CheckLine&)>& emit) {
  // The context below points to this logger and to the metrics, so both are declared before it and
  // outlive the checks.
  CapturedLog log(env);
  telemetry::Metrics uncounted(env.Now());
  const telemetry::Context ctx{&env, &log.logger(), options.paths, &uncounted};
  std::vector<CheckLine> lines;
  // Each line goes to emit before the next check starts, so the caller can show progress while a
  // slow check is still waiting. An emit without a target would throw at the first line.
  auto add = [&](CheckLine line) {
    emit(line);
    lines.push_back(std::move(line));
  };

  add(CheckLogFolder(options.paths));
  add(CheckTelemetryConf(ctx));
  CertificateFacts cert;
  add(CheckCertificate(ctx, &cert));
  add(CheckKey(ctx, cert));
  add(CheckTrustStore(ctx));
  ServerFacts server;
  add(CheckServerConfig(ctx, log, &server));
  Credentials creds;
  add(CheckCredentialTool(ctx, options.credential_tool_limit, &creds));
  // Stays null unless the directory check succeeds. It is owned here and only lent to the
  // discovery check.
  std::unique_ptr<ldap::Conn> conn;
  add(CheckDirectory(ctx, log, server, creds, cert, options.directory_limits, &conn));
  std::string address;
  add(CheckDiscovery(server, conn.get(), &address));
  // Discovery is the last to use the connection, so it is closed before the wait for the telemetry
  // server begins.
  if (conn != nullptr) conn->Close();
  add(CheckTelemetryServer(ctx, log, address, options));
  return lines;
}

// Gives, for example, "key: skipped: needs the certificate". A verdict that is neither ok nor
// skipped is shown as FAIL.
std::string FormatCheckLine(const CheckLine& line) {
  const char* verdict = "FAIL";
  if (line.verdict == Verdict::kOk) verdict = "ok";
  if (line.verdict == Verdict::kSkipped) verdict = "skipped";
  return StrCat(line.name, ": ", verdict, ": ", line.detail);
}

}  // namespace ctl
