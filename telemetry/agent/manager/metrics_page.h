#ifndef TELEMETRY_AGENT_MANAGER_METRICS_PAGE_H_
#define TELEMETRY_AGENT_MANAGER_METRICS_PAGE_H_

#include <string>

#include "platform/netrpc/server.h"
#include "telemetry/common/context.h"

namespace agent {

// The page GET /metrics answers on the RPC port: the agent's figures
// (ctx.metrics) and the endpoint's connections (open, and refused or closed
// by their bounds, by reason), in the Prometheus text format.
std::string RenderMetricsPage(const telemetry::Context& ctx, const netrpc::Server& server);

// Where the page is served.
inline constexpr char kMetricsPath[] = "/metrics";

}  // namespace agent

#endif  // TELEMETRY_AGENT_MANAGER_METRICS_PAGE_H_
