/*
 * Builds the HTTPS client the agent later registers with, from a certificate directory, a
 * certificate file and a key file. Each stage feeds the next: the certificate text gives the
 * server name and, with the key, the client identity, and the trust store and identity are both
 * moved into the client. Results go into the caller's AgentState as they are made, so a failure
 * part-way can leave the name set and no client.
 */
#include "telemetry/agent/starthttp/init_client.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/https/client.h"
#include "platform/x509/certificate.h"
#include "platform/x509/key_pair.h"
#include "platform/x509/trust_store.h"
#include "telemetry/common/timing.h"

namespace agent {

using base::StrCat;

base::Status InitClient(const telemetry::Context& ctx, AgentState& state) {
  // The trust store.
  x509::TrustStoreHooks hooks;
  hooks.on_list_error = [&ctx](const std::string& dir, const base::Status& error) {
    ctx.Log(StrCat("Error while reading directory ", dir, " ", error.message(), " "));
  };
  hooks.on_read_error = [&ctx](const std::string& path, const base::Status& error) {
    ctx.Log(StrCat("Error while reading file ", path, " with error ", error.message()));
  };
  hooks.on_file_read = [&ctx](const std::string& path) {
    ctx.Log(StrCat("Adding file ", path, " to caCertPool in agent client "));
  };
  base::Result<x509::TrustStore> store = x509::LoadTrustStore(*ctx.env, ctx.paths.cert_dir, hooks);
  if (!store.ok()) return store.status();

  // The server's DNS name.
  base::Result<std::string> cert_pem = ctx.env->ReadFile(ctx.paths.server_cert);
  if (!cert_pem.ok()) {
    ctx.Log(StrCat("Error while reading servercert file, err : ", cert_pem.status().message()));
    return cert_pem.status();
  }
  base::Result<std::string> dns_name = x509::ServerDnsName(*cert_pem);
  if (!dns_name.ok()) {
    ctx.Log(StrCat("Error while parsing client cert ", dns_name.status().message(), "\n"));
    return dns_name.status();
  }
  // Stored before the key is read, so a missing key file leaves the name set and agent_client
  // untouched.
  state.set_umx_server_dns(*dns_name);
  ctx.Log(StrCat("umxServerDNS ", *dns_name, "\n"));

  // The client identity; without one the client still gets built.
  base::Result<std::string> key_pem = ctx.env->ReadFile(ctx.paths.server_key);
  if (!key_pem.ok()) {
    ctx.Log(StrCat("Error while reading serverkey file, err : ", key_pem.status().message()));
    return key_pem.status();
  }
  base::Result<x509::KeyPair> pair = x509::MakeKeyPair(*cert_pem, *key_pem);
  // The status is copied out first because the next statement may move the value out of pair.
  base::Status pair_status = pair.ok() ? base::Status::Ok() : pair.status();
  x509::KeyPair identity = pair.ok() ? std::move(pair).value() : x509::KeyPair();

  // The client. Its answers are registration answers, a few bytes of JSON:
  // bounded so that a compressed answer cannot inflate into the memory.
  state.set_agent_client(std::make_shared<https::Client>(
      std::move(store).value(), std::move(identity), telemetry::kHttpsRequestLimit,
      telemetry::kMaxRegistrationAnswerBytes));
  ctx.Log(StrCat("umx server dns name from cert is ", state.umx_server_dns(), "\n"));
  // A mismatched key surfaces only here, after the client is stored, so a failed status doesn't
  // mean that agent_client is null.
  return pair_status;
}

}  // namespace agent
