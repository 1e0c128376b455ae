#ifndef TELEMETRY_COMMON_PATHS_H_
#define TELEMETRY_COMMON_PATHS_H_

#include <string>

namespace telemetry {

// Every fixed path of the agent, named once. The shipped binary uses
// Production(); tests root the same layout in a temporary directory.
struct Paths {
  std::string telemetry_conf;   // the agent's own configuration (opt-in, GUID)
  std::string ipc_conf;         // the core agent's IPC file (agent port)
  std::string mhx_conf;         // the directory server's configuration file
  std::string credential_tool;  // prints the directory user name / password
  std::string cert_dir;         // trusted CA certificates; ends in "/"
  std::string server_cert;      // this server's certificate (PEM)
  std::string server_key;       // this server's private key (PEM)
  std::string data_dir;         // telemetry data files; ends in "/"
  // The agent's own folder for the files its collections have taken:
  // beside data_dir, on its file system, out of the writers' reach; ends
  // in "/".
  std::string staging_dir;
  // Where telemetry-agent-ctl saves a collected document it could not store
  // where asked: the package's folder beside data_dir (root's, 0700),
  // which the agent may read under its unit; and, when the tool cannot use
  // that one (run by another user), the host's folder that survives a
  // reboot. Both end in "/".
  std::string rescue_dir;
  std::string rescue_fallback_dir;
  std::string log_file;     // the agent's log
  std::string run_dir;      // the agent's runtime directory (made 0755 when missing)
  std::string pid_file;     // the single-instance lock, holding the running agent's pid
  std::string status_file;  // the agent's own view for operators (status.json)

  static Paths Production();
  // The production layout below `root` (no trailing slash): the test seam.
  static Paths RootedAt(const std::string& root);
};

}  // namespace telemetry

#endif  // TELEMETRY_COMMON_PATHS_H_
