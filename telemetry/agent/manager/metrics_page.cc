/*
 * Builds the text answered to a metrics request by filling one exposition from top to bottom: the
 * agent's own figures, the server's connection figures, two folder backlogs, then the process
 * figures. The connection counts and folder sizes are taken while the page is rendered, so a
 * request pays for both folder measurements. Nothing is kept here between requests.
 */
#include "telemetry/agent/manager/metrics_page.h"

#include <cstdint>
#include <string_view>

#include "platform/metrics/exposition.h"
#include "platform/metrics/process_figures.h"
#include "telemetry/agent/manager/spool_backlog.h"

namespace agent {

namespace {

// A folder's files and bytes, two gauges; left out when the folder cannot
// be read.
void WriteBacklog(metrics::Exposition& page, const Backlog& backlog, std::string_view files_name,
                  std::string_view files_help, std::string_view bytes_name,
                  std::string_view bytes_help) {
  // Writing nothing, rather than zeros, keeps a folder that could not be measured apart from an
  // empty one, which still gets its two samples of 0. The rest of the page is unaffected.
  if (!backlog.status.ok()) return;
  page.Family(files_name, "gauge", files_help);
  page.Sample(backlog.files);
  page.Family(bytes_name, "gauge", bytes_help);
  page.Sample(backlog.bytes);
}

}  // namespace

std::string RenderMetricsPage(const telemetry::Context& ctx, const netrpc::Server& server) {
  metrics::Exposition page;
  ctx.metrics->Write(page);
  page.Family("telemetry_agent_rpc_connections_open", "gauge", "RPC connections open now.");
  page.Sample(static_cast<uint64_t>(server.connection_count()));
  page.Family("telemetry_agent_rpc_connections_refused_total", "counter",
              "RPC connections refused or closed to keep every peer served, by reason: the "
              "connection limit reached, the address's share reached, closed to make room for "
              "another address, or no request in time.");
  // Taken once, so that the four samples below come from one reading of the counts.
  const netrpc::Server::Refusals r = server.refusals();
  // The samples share the family declared above and differ only in their label: a server_full of 2
  // becomes a sample of 2 under reason="server_full". A new reason needs its own sample here and a
  // mention in the help text.
  page.Sample({{"reason", "server_full"}}, r.server_full);
  page.Sample({{"reason", "address_full"}}, r.address_full);
  page.Sample({{"reason", "evicted"}}, r.evicted);
  page.Sample({{"reason", "no_request"}}, r.no_request);
  // Measured now, with a collection's bound.
  WriteBacklog(page, MeasureSpoolBacklog(ctx), "telemetry_agent_spool_files_waiting",
               "Telemetry files waiting in the data directory for a collection (counted up to "
               "the most files one collection takes).",
               "telemetry_agent_spool_bytes_waiting",
               "Bytes of the telemetry files counted in telemetry_agent_spool_files_waiting.");
  // The package's rescue folder, which only the operator tool writes to and
  // only an operator empties.
  WriteBacklog(page, MeasureRescueFiles(ctx), "telemetry_agent_rescue_files",
               "Documents telemetry-agent-ctl collected and could not store where asked, saved "
               "in the package's rescue folder until an operator stores them (counted up to the "
               "most files one collection takes).",
               "telemetry_agent_rescue_bytes",
               "Bytes of the rescue files counted in telemetry_agent_rescue_files.");
  metrics::WriteProcessFigures(page);
  return page.text();
}

}  // namespace agent
