#ifndef TELEMETRY_AGENT_CONFIG_CONFIG_FILE_H_
#define TELEMETRY_AGENT_CONFIG_CONFIG_FILE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "telemetry/common/context.h"

namespace agent {

// The record of the telemetry configuration file.
struct TelemetryConf {
  std::string OptIn;  // "opt-in"
  std::string GUID;   // "guid"
};

// "{OptIn:<opt-in> GUID:<guid>}", as log lines print the record.
std::string PlusV(const TelemetryConf& conf);

// The file's written form: four lines, one-blank indent, no final line feed.
std::string EncodeTelemetryConf(const TelemetryConf& conf);

// Decodes the file's text into `conf` (fresh or not) by the reading rules:
// an object or null; keys in any case; the last duplicate wins; null leaves
// a field as it was. A value of the wrong type fails while the other keys are
// still taken; text that is not JSON fills nothing.
base::Status DecodeTelemetryConf(std::string_view text, TelemetryConf* conf);

// Replaces the telemetry configuration file with `conf` in its written form.
// Writers in every thread are serialized by one process-wide lock, and the
// file is replaced atomically: a failed write leaves the old content.
// A new file gets 0644 less the umask; an existing one keeps mode and owner.
base::Status WriteTelemetryConf(const telemetry::Context& ctx, const TelemetryConf& conf);

// Chooses what to write in place of the file's record: nullopt for nothing.
// Gets the file's record as it is, or the error of reading or decoding it.
using ConfUpdate =
    std::function<std::optional<TelemetryConf>(const base::Result<TelemetryConf>& current)>;

// Reads the telemetry configuration file and writes what `decide` makes of
// it, both under the writers' lock, so that no write of another thread
// comes between the reading and the writing. When the write fails, logs
// its reason and "Error in writing the conf file", and returns that error;
// reading errors go to `decide` only. `decide` must not write the file
// itself.
base::Status UpdateTelemetryConf(const telemetry::Context& ctx, const ConfUpdate& decide);

// Waits for a write of the telemetry configuration file that is under way
// and keeps any later one from starting, so that ending the process right
// after leaves the file whole and no temporary file beside it. Writers
// stay blocked for good: only for the way out of the process.
void StopConfWritesForExit();

// Start-up's operations on the two configuration files. Each logs its own
// failure lines, the reason first ("Writing the telemetry conf file failed,
// err : <reason>", then "Error in writing the conf file"); none ends the
// process.
base::Status readTelemetryConf(const telemetry::Context& ctx, TelemetryConf* conf);
base::Status GenerateAndStoreServerGUID(const telemetry::Context& ctx, TelemetryConf* conf);
base::Status UpdateOptinConfigInfo(const telemetry::Context& ctx, std::string_view guid,
                                   std::string_view opt_in);
// The agent port from the IPC configuration file; logs nothing.
base::Result<std::string> readConfigFile(const telemetry::Context& ctx);

// A version 4 UUID in its 36-character lowercase form, from 16 random bytes.
std::string FormatUuidV4(const unsigned char (&bytes)[16]);

}  // namespace agent

#endif  // TELEMETRY_AGENT_CONFIG_CONFIG_FILE_H_
