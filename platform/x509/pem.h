#ifndef PLATFORM_X509_PEM_H_
#define PLATFORM_X509_PEM_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace x509 {

// One decoded PEM block: "-----BEGIN <type>-----", optional "Key: value"
// header lines, base64 content, "-----END <type>-----".
struct PemBlock {
  std::string type;                            // the label, e.g. "CERTIFICATE"
  std::map<std::string, std::string> headers;  // header lines, blanks trimmed
  std::string bytes;                           // the decoded content (DER)
};

// Finds the first well-formed PEM block in `data`; text in front of it, and
// BEGIN lines that don't start a well-formed block, are skipped.
//
// A BEGIN line starts the text or follows a line feed; trailing blanks and
// tabs (and a carriage return before the line feed) are ignored on the
// BEGIN and END lines. Header lines are the lines holding a ":" right after
// the BEGIN line. The END line must carry the same label and nothing but
// blanks after its final "-----". The content is standard base64 with
// padding; blanks, tabs, carriage returns and line feeds in it are ignored.
//
// Returns the block and sets *rest (when not null) to the text after its END
// line; returns nullopt when there is no such block, with *rest = data.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest = nullptr);

}  // namespace x509

#endif  // PLATFORM_X509_PEM_H_
