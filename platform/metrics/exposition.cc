/*
 * Builds a metrics page by appending to one string. Family writes the two header lines and
 * remembers the name, which SampleHead repeats in front of every sample until the next Family, so
 * Family has to be called before its samples.
 */
#include "platform/metrics/exposition.h"

#include <cmath>
#include <cstdio>

namespace metrics {
namespace {

// HELP texts escape backslash and line feed; label values also the quote.
void AppendEscaped(std::string* out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '"' && quote) {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  family_.assign(name);
  text_.append("# HELP ").append(name).push_back(' ');
  AppendEscaped(&text_, help, false);
  text_.append("\n# TYPE ").append(name).push_back(' ');
  text_.append(type).push_back('\n');
}

void Exposition::SampleHead(std::initializer_list<Label> labels) {
  text_.append(family_);
  if (labels.size() == 0) return;
  // The first label is opened by '{' and later ones by ',', giving for example {a="1",b="2"}.
  char sep = '{';
  for (const auto& [name, value] : labels) {
    text_.push_back(sep);
    sep = ',';
    text_.append(name).append("=\"");
    AppendEscaped(&text_, value, true);
    text_.push_back('"');
  }
  text_.push_back('}');
}

void Exposition::Sample(std::initializer_list<Label> labels, uint64_t value) {
  SampleHead(labels);
  text_.push_back(' ');
  text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::Sample(std::initializer_list<Label> labels, double value) {
  SampleHead(labels);
  text_.push_back(' ');
  // printf would spell these values in lower case; the format's own spellings are written instead.
  if (std::isnan(value)) {
    text_.append("NaN");
  } else if (std::isinf(value)) {
    text_.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    // 17 significant digits read back as the same double. The longest result, such as
    // -1.7976931348623157e+308, has 24 characters and fits.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    text_.append(buf);
  }
  text_.push_back('\n');
}

}  // namespace metrics
