#ifndef TELEMETRY_AGENT_STARTHTTP_INIT_CLIENT_H_
#define TELEMETRY_AGENT_STARTHTTP_INIT_CLIENT_H_

#include "platform/base/status.h"
#include "telemetry/agent/state/agent_state.h"
#include "telemetry/common/context.h"

namespace agent {

// Prepares the mutual-TLS client to the telemetry server, once, at start-up:
//  1. loads the trust store from every entry of ctx.paths.cert_dir (each
//     announced with "Adding file <path> to caCertPool in agent client ");
//  2. reads ctx.paths.server_cert and stores the subject common name of its
//     first PEM block in state.umx_server_dns ("umxServerDNS <name>\n");
//  3. reads ctx.paths.server_key and pairs it with the certificate file as
//     the client identity; an identity that can't be made stays empty;
//  4. builds the HTTPS client and stores it in state.agent_client
//     ("umx server dns name from cert is <name>\n").
// Returns the first failure: the listing or read error of the certificate
// directory, the read error of either file or the certificate's parse error
// (each logged, and no client is built), or the key pair error (not logged;
// the client is built with the empty identity). OK when every step worked.
//
// Lines go to ctx.log; at start-up that is still standard error.
base::Status InitClient(const telemetry::Context& ctx, AgentState& state);

}  // namespace agent

#endif  // TELEMETRY_AGENT_STARTHTTP_INIT_CLIENT_H_
