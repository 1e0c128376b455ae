#include "telemetry/agent/manager/metrics_page.h"

#include <cstdint>

#include "platform/metrics/exposition.h"

namespace agent {

std::string RenderMetricsPage(const telemetry::Context& ctx, const netrpc::Server& server) {
  metrics::Exposition page;
  ctx.metrics->Write(page);
  page.Family("telemetry_agent_rpc_connections_open", "gauge", "RPC connections open now.");
  page.Sample(static_cast<uint64_t>(server.connection_count()));
  page.Family("telemetry_agent_rpc_connections_refused_total", "counter",
              "RPC connections refused or closed to keep every peer served, by reason: the "
              "connection limit reached, the address's share reached, closed to make room for "
              "another address, or no request in time.");
  const netrpc::Server::Refusals r = server.refusals();
  page.Sample({{"reason", "server_full"}}, r.server_full);
  page.Sample({{"reason", "address_full"}}, r.address_full);
  page.Sample({{"reason", "evicted"}}, r.evicted);
  page.Sample({{"reason", "no_request"}}, r.no_request);
  return page.text();
}

}  // namespace agent
