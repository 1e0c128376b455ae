/*
 * Builds the agent's path table by plain concatenation of one root and fixed absolute paths, so
 * production and test layouts share one list and cannot drift apart.
 */
#include "telemetry/common/paths.h"

namespace telemetry {

Paths Paths::Production() { return RootedAt(""); }

// With root "/tmp/x", run_dir becomes "/tmp/x/run/telemetry-agent"; a trailing slash on the root
// would be doubled in each path.
Paths Paths::RootedAt(const std::string& root) {
  Paths p;
  p.telemetry_conf = root + "/etc/opt/tamrik/telemetry/config/telemetry.json";
  p.ipc_conf = root + "/etc/opt/tamrik/coreagent/.configipc.conf";
  p.mhx_conf = root + "/etc/opt/tamrik/Dolvane/conf/mhx.conf";
  p.credential_tool = root + "/opt/tamrik/proxymgmt/bin/cp_retrieve_proxy_cred";
  p.cert_dir = root + "/etc/opt/tamrik/certs/";
  p.server_cert = root + "/etc/ssl/servercerts/servercert.pem";
  p.server_key = root + "/etc/ssl/servercerts/serverkey.pem";
  p.data_dir = root + "/var/opt/tamrik/telemetry/data/";
  p.staging_dir = root + "/var/opt/tamrik/telemetry/agent-staging/";
  p.rescue_dir = root + "/var/opt/tamrik/telemetry/rescue/";
  p.rescue_fallback_dir = root + "/var/tmp/";
  p.log_file = root + "/var/opt/tamrik/log/telemetry/agent.log";
  p.run_dir = root + "/run/telemetry-agent";
  // run_dir already carries the root, so it must be set before these two.
  p.pid_file = p.run_dir + "/telemetry-agent.pid";
  p.status_file = p.run_dir + "/status.json";
  return p;
}

}  // namespace telemetry
