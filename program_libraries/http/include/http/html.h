#pragma once

#include <string>

namespace kestrin::dovrel::quon::http {

// Text made safe for HTML element content and quoted attribute values: & < > " ' escaped.
std::string EscapeHtml(const std::string& text);

// A page: the document around `body` (already escaped), titled `title` (escaped here), with the
// style sheet of every status page.
std::string HtmlPage(const std::string& title, const std::string& body);

}  // namespace kestrin::dovrel::quon::http
