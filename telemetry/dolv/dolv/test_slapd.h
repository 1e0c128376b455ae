#ifndef TELEMETRY_DOLV_DOLV_TEST_SLAPD_H_
#define TELEMETRY_DOLV_DOLV_TEST_SLAPD_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/status.h"

// A real directory server for the discovery tests: Debian's slapd with a
// small schema and a fixed test directory, on loopback inside a private
// network namespace so that it can own ports 636 and 389.
namespace dolv::testing {

// Moves the calling process (single-threaded at that point) into a network
// namespace of its own with the loopback interface up; 127.0.0.0/8 then
// belongs to this process and its children alone. Runs once; later calls
// return the first outcome. As root a plain network namespace is used,
// otherwise a user namespace is tried too.
base::Status EnterPrivateNetwork();

// The directory every instance serves. Naming context "o=acme" (bind as
// kAdminDn / kAdminPassword) and a second one, "ou=orphans,o=gone", whose
// parent entries do not exist. Server objects are all named
// "cn=localhost", one below each of these containers:
//   ou=servers,o=acme     telemetry-server-info: cn=TRQ1,ou=services,o=acme
//   l=lab,o=acme          (a Locality) the same
//   ou=lonely,o=acme      no attribute, nor on o=acme
//   ou=wrongclass,o=acme  names ou=services,o=acme, which is no TRQServer
//   ou=noaddr,o=acme      names cn=TRQ2, which has no "13#ldap:" value
//   ou=nuls,o=acme        names cn=TRQ3, whose value has NULs between letters
//   ou=orphans,o=gone     no attribute; o=gone does not exist
// TRQ1's networkAddress values: "9#10.1.2.3", "13#ldap://10.9.8.7:389".
inline constexpr char kAdminDn[] = "cn=admin,o=acme";
inline constexpr char kAdminPassword[] = "s3cret-Pw";

struct SlapdOptions {
  std::string ip = "127.0.0.1";  // the loopback address listened on
  bool ldaps = true;             // port 636 with TLS
  bool ldap = true;              // port 389, StartTLS offered
  std::string cert_file;         // the server certificate (PEM)
  std::string key_file;          // its key
};

// One slapd process with its own configuration and database below `dir`.
// The destructor stops it (SIGTERM, then SIGKILL) and waits for it; it is
// also killed if the test process dies.
class Slapd {
 public:
  // Writes the configuration, loads the directory with slapadd, starts
  // slapd and waits until it accepts connections.
  static base::Result<std::unique_ptr<Slapd>> Start(const std::string& dir,
                                                    const SlapdOptions& options);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

 private:
  Slapd(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_;
  std::string log_;
};

}  // namespace dolv::testing

#endif  // TELEMETRY_DOLV_DOLV_TEST_SLAPD_H_
