#ifndef PLATFORM_METRICS_EXPOSITION_H_
#define PLATFORM_METRICS_EXPOSITION_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// The content type of the page Exposition writes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label of a sample: name and value.
using Label = std::pair<std::string_view, std::string_view>;

// Writes figures in the Prometheus text exposition format (version 0.0.4):
// each family once, its HELP and TYPE lines, then its samples.
//
//   Exposition page;
//   page.Family("app_requests_total", "counter", "Requests by outcome.");
//   page.Sample({{"outcome", "ok"}}, 12);
//   page.text();
//
// Names are the caller's own constants (letters, digits, underscores and
// colons, not starting with a digit); label values may hold anything and
// are escaped. Not thread-safe.
class Exposition {
 public:
  // Starts a family: "counter", "gauge" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // A sample of the current family.
  void Sample(std::initializer_list<Label> labels, double value);
  void Sample(std::initializer_list<Label> labels, uint64_t value);
  void Sample(double value) { Sample({}, value); }
  void Sample(uint64_t value) { Sample({}, value); }

  const std::string& text() const { return text_; }

 private:
  void SampleHead(std::initializer_list<Label> labels);

  std::string text_;
  std::string family_;
};

}  // namespace metrics

#endif  // PLATFORM_METRICS_EXPOSITION_H_
