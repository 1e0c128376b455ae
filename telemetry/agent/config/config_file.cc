#include "telemetry/agent/config/config_file.h"

#include "platform/base/mutex.h"
#include "platform/base/str_util.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

namespace agent {
namespace {

constexpr mode_t kConfFileMode = 0644;
constexpr size_t kUuidBytes = 16;

// Serializes every whole-file write of the telemetry configuration file in
// this process: start-up and the opt-in method share it.
base::Mutex conf_write_mu;

base::Status WriteLocked(const telemetry::Context& ctx, const TelemetryConf& conf)
    REQUIRES(conf_write_mu) {
  return ctx.env->ReplaceFile(ctx.paths.telemetry_conf, EncodeTelemetryConf(conf), kConfFileMode);
}

// A failed write of start-up's: why, then the line operators know.
base::Status WriteFailed(const telemetry::Context& ctx, base::Status s) {
  ctx.Log(base::StrCat("Writing the telemetry conf file failed, err : ", s.message()));
  ctx.Log("Error in writing the conf file");
  return s;
}

}  // namespace

std::string PlusV(const TelemetryConf& conf) {
  return logging::PlusV({{"OptIn", conf.OptIn}, {"GUID", conf.GUID}});
}

std::string EncodeTelemetryConf(const TelemetryConf& conf) {
  std::string out = "{\n \"opt-in\": ";
  json::AppendQuoted(&out, conf.OptIn);
  out += ",\n \"guid\": ";
  json::AppendQuoted(&out, conf.GUID);
  out += "\n}";
  return out;
}

base::Status DecodeTelemetryConf(std::string_view text, TelemetryConf* conf) {
  const json::Field fields[] = {json::Field::String("opt-in", &conf->OptIn),
                                json::Field::String("guid", &conf->GUID)};
  return json::ReadRecord(text, json::Record{"main.TelemetryConf", fields});
}

base::Status WriteTelemetryConf(const telemetry::Context& ctx, const TelemetryConf& conf) {
  base::MutexLock l(&conf_write_mu);
  return WriteLocked(ctx, conf);
}

base::Status UpdateTelemetryConf(const telemetry::Context& ctx, const ConfUpdate& decide) {
  base::MutexLock l(&conf_write_mu);
  base::Result<TelemetryConf> current = [&]() -> base::Result<TelemetryConf> {
    base::Result<std::string> text = ctx.env->ReadFile(ctx.paths.telemetry_conf);
    if (!text.ok()) return text.status();
    TelemetryConf conf;
    if (base::Status s = DecodeTelemetryConf(*text, &conf); !s.ok()) return s;
    return conf;
  }();
  std::optional<TelemetryConf> next = decide(current);
  if (!next.has_value()) return base::Status::Ok();
  if (base::Status s = WriteLocked(ctx, *next); !s.ok()) return WriteFailed(ctx, std::move(s));
  return base::Status::Ok();
}

void StopConfWritesForExit() NO_THREAD_SAFETY_ANALYSIS {
  // Never unlocked: the process ends while holding it.
  conf_write_mu.Lock();
}

base::Status readTelemetryConf(const telemetry::Context& ctx, TelemetryConf* conf) {
  base::Result<std::string> text = ctx.env->ReadFile(ctx.paths.telemetry_conf);
  if (!text.ok()) {
    ctx.Log(
        base::StrCat("Error in reading the telemetry conf file, err : ", text.status().message()));
    return text.status();
  }
  TelemetryConf fresh;
  if (base::Status s = DecodeTelemetryConf(*text, &fresh); !s.ok()) {
    ctx.Log(base::StrCat("Error in Unmarshalling the data : ", PlusV(fresh)));
    return s;
  }
  *conf = std::move(fresh);
  return base::Status::Ok();
}

std::string FormatUuidV4(const unsigned char (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < kUuidBytes; ++i) {
    unsigned char b = bytes[i];
    if (i == 6) b = static_cast<unsigned char>((b & 0x0f) | 0x40);  // version 4
    if (i == 8) b = static_cast<unsigned char>((b & 0x3f) | 0x80);  // RFC 4122 variant
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

base::Status GenerateAndStoreServerGUID(const telemetry::Context& ctx, TelemetryConf* conf) {
  unsigned char bytes[kUuidBytes];
  if (base::Status s = ctx.env->RandomBytes(bytes, sizeof bytes); !s.ok()) {
    // No GUID can be made; nothing is stored.
    ctx.Log(base::StrCat("Making a new GUID failed, err : ", s.message()));
    return s;
  }
  conf->GUID = FormatUuidV4(bytes);
  if (base::Status s = WriteTelemetryConf(ctx, *conf); !s.ok()) {
    return WriteFailed(ctx, std::move(s));
  }
  return base::Status::Ok();
}

base::Status UpdateOptinConfigInfo(const telemetry::Context& ctx, std::string_view guid,
                                   std::string_view opt_in) {
  TelemetryConf conf{std::string(opt_in), std::string(guid)};
  if (base::Status s = WriteTelemetryConf(ctx, conf); !s.ok()) {
    return WriteFailed(ctx, std::move(s));
  }
  return base::Status::Ok();
}

base::Result<std::string> readConfigFile(const telemetry::Context& ctx) {
  base::Result<std::string> text = ctx.env->ReadFile(ctx.paths.ipc_conf);
  if (!text.ok()) return text.status();
  std::string port;
  const json::Field spec_fields[] = {json::Field::String("agtport", &port)};
  const json::Record spec{"main.AgtSpecInfo", spec_fields};
  const json::Field fields[] = {json::Field::Object("Asi", &spec)};
  if (base::Status s = json::ReadRecord(*text, json::Record{"main.AgtPelInfo", fields}); !s.ok()) {
    return s;
  }
  return port;
}

}  // namespace agent
