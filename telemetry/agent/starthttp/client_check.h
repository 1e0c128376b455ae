#ifndef TELEMETRY_AGENT_STARTHTTP_CLIENT_CHECK_H_
#define TELEMETRY_AGENT_STARTHTTP_CLIENT_CHECK_H_

#include <string>
#include <vector>

#include "telemetry/common/context.h"

namespace agent {

// Looks at the files InitClient builds the client from and says, one line
// each beginning "Certificate check: ", what is wrong with them: the
// trusted CA certificates (unloadable, none at all), this server's
// certificate (unreadable, unparsable, not valid yet or expired at
// ctx.env->Now(), without a common name) and its key (unreadable, not
// fitting the certificate). Each line names the file. When nothing is
// wrong, one line sums them up: the certificate's name, issuer and
// validity, the key that fits it and the number of CA certificates.
//
// Reads the files anew and logs nothing: start-up logs the lines once the
// log is open (InitClient ran before, its own lines went to standard
// error).
std::vector<std::string> CheckClientFiles(const telemetry::Context& ctx);

}  // namespace agent

#endif  // TELEMETRY_AGENT_STARTHTTP_CLIENT_CHECK_H_
