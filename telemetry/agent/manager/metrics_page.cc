#include "telemetry/agent/manager/metrics_page.h"

#include <cstdint>

#include "platform/metrics/exposition.h"
#include "platform/metrics/process_figures.h"
#include "telemetry/agent/manager/spool_backlog.h"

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
  // Measured now, with a collection's bound; left out when the data
  // directory cannot be read.
  const SpoolBacklog backlog = MeasureSpoolBacklog(ctx);
  if (backlog.status.ok()) {
    page.Family("telemetry_agent_spool_files_waiting", "gauge",
                "Telemetry files waiting in the data directory for a collection (counted up to "
                "the most files one collection takes).");
    page.Sample(backlog.files);
    page.Family("telemetry_agent_spool_bytes_waiting", "gauge",
                "Bytes of the telemetry files counted in telemetry_agent_spool_files_waiting.");
    page.Sample(backlog.bytes);
  }
  metrics::WriteProcessFigures(page);
  return page.text();
}

}  // namespace agent
