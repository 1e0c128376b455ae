#ifndef TELEMETRY_AGENT_STATE_AGENT_STATE_H_
#define TELEMETRY_AGENT_STATE_AGENT_STATE_H_

#include <memory>
#include <string>

#include "platform/base/mutex.h"

namespace https {
class Client;
}

namespace agent {

// The process-wide values of the agent. Every accessor takes the one lock,
// so a reader sees a value whole, never half of a concurrent write.
// Start-up writes umxServerDNS and agentClient (InitClient), serverGUID and
// telemetryServerAddr before the RPC task starts; agentPort is written by
// start-up and by the agent port method while calls run.
class AgentState {
 public:
  std::string server_guid() const {
    base::MutexLock l(&mu_);
    return server_guid_;
  }
  void set_server_guid(std::string v) {
    base::MutexLock l(&mu_);
    server_guid_ = std::move(v);
  }

  std::string telemetry_server_addr() const {
    base::MutexLock l(&mu_);
    return telemetry_server_addr_;
  }
  void set_telemetry_server_addr(std::string v) {
    base::MutexLock l(&mu_);
    telemetry_server_addr_ = std::move(v);
  }

  std::string agent_port() const {
    base::MutexLock l(&mu_);
    return agent_port_;
  }
  void set_agent_port(std::string v) {
    base::MutexLock l(&mu_);
    agent_port_ = std::move(v);
  }

  std::string umx_server_dns() const {
    base::MutexLock l(&mu_);
    return umx_server_dns_;
  }
  void set_umx_server_dns(std::string v) {
    base::MutexLock l(&mu_);
    umx_server_dns_ = std::move(v);
  }

  // Absent (null) until InitClient has built it.
  std::shared_ptr<https::Client> agent_client() const {
    base::MutexLock l(&mu_);
    return agent_client_;
  }
  void set_agent_client(std::shared_ptr<https::Client> c) {
    base::MutexLock l(&mu_);
    agent_client_ = std::move(c);
  }

 private:
  mutable base::Mutex mu_;
  std::string server_guid_ GUARDED_BY(mu_);
  std::string telemetry_server_addr_ GUARDED_BY(mu_);
  std::string agent_port_ GUARDED_BY(mu_);
  std::string umx_server_dns_ GUARDED_BY(mu_);
  std::shared_ptr<https::Client> agent_client_ GUARDED_BY(mu_);
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_STATE_AGENT_STATE_H_
