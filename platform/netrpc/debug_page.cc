/*
 * Builds the diagnostic page as one string in a single pass over the services, with each name put
 * through Escape() before it joins the markup.
 */
#include "platform/netrpc/debug_page.h"

#include <string_view>

#include "platform/base/str_util.h"

namespace netrpc {

namespace {

// Reads the input one character at a time and writes to a separate string, so the ampersand that
// begins an added entity is not escaped a second time.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string RenderDebugPage(const std::vector<ServiceStats>& services) {
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<title>Services</title>\n</head>\n<body>\n";
  for (const ServiceStats& service : services) {
    base::StrAppend(&page, "<hr>\nService ", Escape(service.name), "\n<hr>\n<table>\n",
                    "<tr><th align=center>Method</th><th align=center>Calls</th></tr>\n");
    for (const MethodStats& m : service.methods) {
      // The method cell reads like a Go signature: Add with types Args and Reply shows as
      // Add(Args, *Reply) error.
      base::StrAppend(&page, "<tr>\n<td align=left>", Escape(m.name), "(", Escape(m.arg_type),
                      ", *", Escape(m.reply_type), ") error</td>\n", "<td align=center>", m.calls,
                      "</td>\n</tr>\n");
    }
    page += "</table>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace netrpc
