#include "platform/x509/pem.h"

#include <cstdint>

namespace x509 {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";  // at the start or after "\n"
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line: its text without the line feed (and a carriage
// return before it) and trailing blanks; `*rest` gets what follows.
std::string_view GetLine(std::string_view data, std::string_view* rest) {
  size_t nl = data.find('\n');
  size_t end = nl;
  if (nl == std::string_view::npos) {
    end = data.size();
    *rest = data.substr(data.size());
  } else {
    *rest = data.substr(nl + 1);
    if (end > 0 && data[end - 1] == '\r') --end;
  }
  return TrimRightBlanks(data.substr(0, end));
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding; blanks, tabs, CR and LF are ignored
// anywhere. A partial final group, padding anywhere but at the end of the
// last group, or any other character fails.
bool DecodeBase64(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size() / 4 * 3);
  uint32_t group = 0;
  int filled = 0;     // characters of the current group, padding included
  int padding = 0;    // "=" seen in the current group
  bool done = false;  // a padded group ended: only whitespace may follow
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (done) return false;
    if (c == '=') {
      if (filled < 2) return false;  // "=" can only be the 3rd or 4th char
      ++padding;
      ++filled;
    } else {
      int v = Base64Value(c);
      if (v < 0 || padding > 0) return false;
      group = (group << 6) | static_cast<uint32_t>(v);
      ++filled;
    }
    if (filled == 4) {
      if (padding == 0) {
        out->push_back(static_cast<char>(group >> 16));
        out->push_back(static_cast<char>(group >> 8));
        out->push_back(static_cast<char>(group));
      } else if (padding == 1) {
        group >>= 2;  // 18 bits: two bytes
        out->push_back(static_cast<char>(group >> 8));
        out->push_back(static_cast<char>(group));
        done = true;
      } else {
        group >>= 4;  // 12 bits: one byte
        out->push_back(static_cast<char>(group));
        done = true;
      }
      group = 0;
      filled = 0;
      padding = 0;
    }
  }
  return filled == 0;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest_out) {
  std::string_view rest = data;
  for (;;) {
    // Find the next BEGIN line.
    if (rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else {
      size_t at = rest.find("\n-----BEGIN ");
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    std::string_view type_line = GetLine(rest, &rest);
    if (type_line.size() < kDashes.size() ||
        type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());

    PemBlock block;
    block.type = std::string(type);
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      std::string_view line = GetLine(rest, &next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimBlanks(line.substr(0, colon)))] =
          std::string(TrimBlanks(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) break;

    // The END line; without headers it may come at once (an empty block).
    size_t end_index;
    size_t trailer_index;
    if (block.headers.empty() && rest.substr(0, kEnd.size()) == kEnd) {
      end_index = 0;
      trailer_index = kEnd.size();
    } else {
      end_index = rest.find("\n-----END ");
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + 1 + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    const size_t trailer_len = type.size() + kDashes.size();
    if (trailer.size() < trailer_len || trailer.substr(0, type.size()) != type ||
        trailer.substr(type.size(), kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view after_end;
    if (!GetLine(trailer.substr(trailer_len), &after_end).empty()) continue;
    if (!DecodeBase64(rest.substr(0, end_index), &block.bytes)) continue;
    if (rest_out != nullptr) *rest_out = after_end;
    return block;
  }
  if (rest_out != nullptr) *rest_out = data;
  return std::nullopt;
}

}  // namespace x509
