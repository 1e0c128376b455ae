#ifndef TELEMETRY_AGENT_STATE_AGENT_STATE_H_
#define TELEMETRY_AGENT_STATE_AGENT_STATE_H_

#include <memory>
#include <mutex>
#include <string>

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
  std::string server_guid() const { return Get(server_guid_); }
  void set_server_guid(std::string v) { Set(server_guid_, std::move(v)); }

  std::string telemetry_server_addr() const { return Get(telemetry_server_addr_); }
  void set_telemetry_server_addr(std::string v) { Set(telemetry_server_addr_, std::move(v)); }

  std::string agent_port() const { return Get(agent_port_); }
  void set_agent_port(std::string v) { Set(agent_port_, std::move(v)); }

  std::string umx_server_dns() const { return Get(umx_server_dns_); }
  void set_umx_server_dns(std::string v) { Set(umx_server_dns_, std::move(v)); }

  // Absent (null) until InitClient has built it.
  std::shared_ptr<https::Client> agent_client() const {
    std::lock_guard l(mu_);
    return agent_client_;
  }
  void set_agent_client(std::shared_ptr<https::Client> c) {
    std::lock_guard l(mu_);
    agent_client_ = std::move(c);
  }

 private:
  std::string Get(const std::string& v) const {
    std::lock_guard l(mu_);
    return v;
  }
  void Set(std::string& field, std::string v) {
    std::lock_guard l(mu_);
    field = std::move(v);
  }

  mutable std::mutex mu_;
  std::string server_guid_;                      // GUARDED_BY(mu_)
  std::string telemetry_server_addr_;            // GUARDED_BY(mu_)
  std::string agent_port_;                       // GUARDED_BY(mu_)
  std::string umx_server_dns_;                   // GUARDED_BY(mu_)
  std::shared_ptr<https::Client> agent_client_;  // GUARDED_BY(mu_)
};

}  // namespace agent

#endif  // TELEMETRY_AGENT_STATE_AGENT_STATE_H_
