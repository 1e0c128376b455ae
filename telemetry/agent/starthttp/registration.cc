/*
 * Registers the agent by POSTing a small JSON record over the client that InitClient left in the
 * state, and turns what comes back into one RegistrationResult. The request is encoded for each
 * attempt; an answer is first checked for a readable body, then sorted by status into decoding,
 * waiting and trying again, or failing. Failed sendings go through a text search that can add
 * whose certificate was refused. Nothing is kept between calls, since the retry count and the
 * result are local.
 */
#include "telemetry/agent/starthttp/registration.h"

#include <memory>

#include "platform/base/str_util.h"
#include "platform/https/client.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"
#include "telemetry/common/timing.h"
#include "telemetry/dolv/discover/server_config.h"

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

// OptIn starts empty and is filled through the pointer in fields, so an object without the member
// decodes to OK with an empty string.
base::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body) {
  RegisterAgentResp resp;
  const json::Field fields[] = {json::Field::String("opt-in", &resp.OptIn)};
  const json::Record record{"model.RegisterAgentResp", fields};
  base::Status s = json::ReadRecord(body, record);
  if (!s.ok()) return s;
  return resp;
}

namespace {

// What a sending failure says about whose certificate was refused: TLS
// alerts come from the telemetry server (it refused ours), a failed
// verification from our side (we refused its). "" when it says neither.
std::string WhoseCertificate(const telemetry::Context& ctx, std::string_view error) {
  // Plain case-sensitive search, so the hints below hang on the exact wording of the error text.
  auto has = [error](std::string_view text) { return error.find(text) != std::string_view::npos; };
  if (has("alert certificate expired")) {
    return StrCat("the telemetry server refused this server's certificate ", ctx.paths.server_cert,
                  ": it has expired");
  }
  for (std::string_view alert :
       {"alert certificate required", "alert handshake failure", "alert bad certificate",
        "alert unknown ca", "alert certificate unknown", "alert certificate revoked",
        "alert access denied", "alert decrypt error"}) {
    if (has(alert)) {
      return StrCat("the telemetry server refused this server's certificate ",
                    ctx.paths.server_cert, " or key ", ctx.paths.server_key);
    }
  }
  if (has("SSL certificate problem") || has("certificate verify failed") || has("subject name") ||
      has("SSL: certificate")) {
    return StrCat(
        "this agent does not trust the telemetry server's certificate: see the CA "
        "certificates in ",
        ctx.paths.cert_dir, " and the address the certificate is valid for");
  }
  return "";
}

std::string WithWhose(const telemetry::Context& ctx, std::string_view error) {
  std::string whose = WhoseCertificate(ctx, error);
  return whose.empty() ? std::string(error) : StrCat(error, " (", whose, ")");
}

}  // namespace

RegistrationResult RegisterWithTelemetryServer(const telemetry::Context& ctx,
                                               const AgentState& state,
                                               std::string_view telemetry_server_addr,
                                               std::string_view agent_port,
                                               const OnRegistrationRetry& on_retry) {
  // Built once before the loop, so every attempt carries the same name, host and GUID; the host is
  // for example "agent.example.test:8000".
  const RegisterAgentReq req{dolv::GetServerName(ctx),
                             StrCat(state.umx_server_dns(), ":", agent_port), state.server_guid()};
  const std::string url = StrCat("https://", telemetry_server_addr, kRegisterPath);
  RegistrationResult result;
  // Moves result out, keeping attempts and last_status as they stand, so the caller must return
  // the value at once and not use result again.
  auto failed = [&result](base::Status error) {
    result.status = std::move(error);
    result.opt_in.clear();
    return std::move(result);
  };
  // The error's text says whose certificate was refused, when it tells.
  auto sending_failed = [&](const base::Status& error) {
    base::Status told = base::Status::Error(WithWhose(ctx, error.message()));
    ctx.Log(StrCat("Error sending request to CTS, URI: ", url, ", err: ", told.message()));
    return failed(std::move(told));
  };

  // Neither a missing client nor an address that makes no URL can get
  // better by waiting: both end the call at once, as a sending failure.
  std::shared_ptr<https::Client> client = state.agent_client();
  if (client == nullptr) {
    return sending_failed(base::Status::Error(
        StrCat("Post \"", url, "\": no HTTPS client: its set-up failed at start-up")));
  }
  if (base::Status s = https::CheckUrl(url); !s.ok()) return sending_failed(s);

  // No line is logged for a retry: `on_retry` hears of it.
  auto retry_after = [&](long status, std::string error) {
    if (on_retry) on_retry(RegistrationRetry{result.attempts, status, std::move(error)});
    ctx.env->SleepFor(telemetry::kRegistrationRetryWait);
  };
  for (int retry = 0;; ++retry) {
    const std::string body = EncodeRegisterAgentReq(req);
    // Counted before sending, so that a retry reports the attempt just made, starting at 1.
    ++result.attempts;
    base::Result<https::Response> answer = client->Post(url, "application/json", body);
    if (!answer.ok()) {
      // Reset because an earlier attempt may have set it: a 504 followed by a failed sending must
      // report 0.
      result.last_status = 0;
      // With a limit of 3, retry values 0 to 3 wait and 4 ends the call: five attempts and four
      // waits if no sending succeeds.
      if (retry > telemetry::kMaxSendRetries) return sending_failed(answer.status());
      retry_after(0, WithWhose(ctx, answer.status().message()));
      continue;
    }
    result.last_status = answer->status;
    // The body is read before the status counts, so a body that can't be
    // read ends the call whatever the status.
    if (!answer->body_status.ok()) {
      ctx.Log(StrCat("Error while reading telemetry response for agent ", req.Name,
                     " registration, err: ", answer->body_status.message()));
      return failed(answer->body_status);
    }
    const long status = answer->status;
    // A 204 or a 650 goes to the decoder, while 300 to 599 fall through.
    if (status < 300 || status >= 600) {
      base::Result<RegisterAgentResp> resp = DecodeRegisterAgentResp(answer->body);
      if (!resp.ok()) {
        ctx.Log(StrCat("Error unmarshalling(JSON) response for agent registration ", req.Name));
        return failed(resp.status());
      }
      ctx.Log(StrCat("Registered agent with telemetry server : ",
                     logging::PlusV({{"Name", req.Name}, {"Host", req.Host}, {"GUID", req.GUID}})));
      result.opt_in = std::move(resp->OptIn);
      return result;
    }
    const bool unavailable = status == 503 || status == 504;
    // Here the limit is inclusive: with 5, retry values 0 to 5 wait and the seventh attempt falls
    // through to the error below. Failed sendings have advanced the same count.
    if (unavailable && retry <= telemetry::kMaxUnavailableRetries) {
      retry_after(status, "");
      continue;
    }
    ctx.Log(StrCat("Telemetry responded with error while registering agent ", req.Name,
                   ": status code = ", status, ", error = ", answer->body, "\n"));
    // The answer's body goes to the log only; the returned error carries just the status code.
    return failed(base::Status::Error(
        StrCat("telemetry server answered the registration with status ", status)));
  }
}

}  // namespace agent
