#include "telemetry/agent/starthttp/registration.h"

#include <memory>

#include "platform/base/str_util.h"
#include "platform/https/client.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"
#include "telemetry/dolv/discover/server_config.h"
#include "telemetry/shared/timing.h"

namespace agent {

using base::StrCat;

std::string EncodeRegisterAgentReq(const RegisterAgentReq& req) {
  std::string out = "{\"name\":";
  json::AppendQuoted(&out, req.Name);
  out += ",\"host\":";
  json::AppendQuoted(&out, req.Host);
  out += ",\"guid\":";
  json::AppendQuoted(&out, req.GUID);
  out += '}';
  return out;
}

base::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body) {
  RegisterAgentResp resp;
  const json::Field fields[] = {json::Field::String("opt-in", &resp.OptIn)};
  const json::Record record{"model.RegisterAgentResp", fields};
  base::Status s = json::ReadRecord(body, record);
  if (!s.ok()) return s;
  return resp;
}

RegistrationResult RegisterWithTelemetryServer(const telemetry::Context& ctx,
                                               const AgentState& state,
                                               std::string_view telemetry_server_addr,
                                               std::string_view agent_port) {
  const RegisterAgentReq req{dolv::GetServerName(ctx),
                             StrCat(state.umx_server_dns(), ":", agent_port), state.server_guid()};
  const std::string url = StrCat("https://", telemetry_server_addr, kRegisterPath);
  auto sending_failed = [&](const base::Status& error) {
    ctx.Log(StrCat("Error sending request to CTS, URI: ", url, ", err: ", error.message()));
    return RegistrationResult{error, ""};
  };

  // Neither a missing client nor an address that makes no URL can get
  // better by waiting: both end the call at once, as a sending failure.
  std::shared_ptr<https::Client> client = state.agent_client();
  if (client == nullptr) {
    return sending_failed(base::Status::Error(
        StrCat("Post \"", url, "\": no HTTPS client: its set-up failed at start-up")));
  }
  if (base::Status s = https::CheckUrl(url); !s.ok()) return sending_failed(s);

  for (int retry = 0;;) {
    const std::string body = EncodeRegisterAgentReq(req);
    base::Result<https::Response> answer = client->Post(url, "application/json", body);
    if (!answer.ok()) {
      if (retry > telemetry::kMaxSendRetries) return sending_failed(answer.status());
      ctx.env->SleepFor(telemetry::kRegistrationRetryWait);
      ++retry;
      continue;
    }
    // The body is read before the status counts, so a body that can't be
    // read ends the call whatever the status.
    if (!answer->body_status.ok()) {
      ctx.Log(StrCat("Error while reading telemetry response for agent ", req.Name,
                     " registration, err: ", answer->body_status.message()));
      return {answer->body_status, ""};
    }
    const long status = answer->status;
    if (status < 300 || status >= 600) {
      base::Result<RegisterAgentResp> resp = DecodeRegisterAgentResp(answer->body);
      if (!resp.ok()) {
        ctx.Log(StrCat("Error unmarshalling(JSON) response for agent registration ", req.Name));
        return {resp.status(), ""};
      }
      ctx.Log(StrCat("Registered agent with telemetry server : ",
                     logging::PlusV({{"Name", req.Name}, {"Host", req.Host}, {"GUID", req.GUID}})));
      return {base::Status::Ok(), std::move(resp->OptIn)};
    }
    if ((status == 503 || status == 504) && retry <= telemetry::kMaxUnavailableRetries) {
      ctx.env->SleepFor(telemetry::kRegistrationRetryWait);
      ++retry;
      continue;
    }
    ctx.Log(StrCat("Telemetry responded with error while registering agent ", req.Name,
                   ": status code = ", status, ", error = ", answer->body, "\n"));
    return {base::Status::Error(
                StrCat("telemetry server answered the registration with status ", status)),
            ""};
  }
}

}  // namespace agent
