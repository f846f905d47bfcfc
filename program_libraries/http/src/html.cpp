/*
 * Produces the HTML of a status page: EscapeHtml turns text into harmless markup, and HtmlPage
 * sets a body into a complete document. HtmlPage inserts the body as it is, so callers escape the
 * text they put there first.
 */
#include "http/html.h"

namespace kestrin::dovrel::quon::http {

std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input never revisits its output, so the & of "&lt;" is not escaped again:
  // "a<b" becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string HtmlPage(const std::string& title, const std::string& body) {
  // The page reloads every 10 seconds. Its inline style element needs the 'unsafe-inline' style
  // source in the server's content security policy.
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"10\"><title>" +
         EscapeHtml(title) +
         "</title><style>"
         "body{font-family:sans-serif;margin:2em;color:#222}"
         "table{border-collapse:collapse;margin:1em 0}"
         "th,td{border:1px solid #ccc;padding:.3em .6em;text-align:left;vertical-align:middle}"
         "th{background:#f0f0f0}td.n{text-align:right;font-variant-numeric:tabular-nums}"
         "img{height:96px;width:auto;border:1px solid #ddd}"
         ".yes{color:#060}.no{color:#888}"
         "</style></head><body>\n" +
         body + "\n</body></html>\n";
}

}  // namespace kestrin::dovrel::quon::http
