/*
 * Turns the administration server's list of units into an HTML table or Prometheus text, answering
 * over HTTP. The constructor parses the configured links, sets up the client and starts the HTTP
 * server, whose handler is the answer method. Each request for a known path fetches a new list and
 * hands it to one of two renderers, which work only from their arguments. No reply is kept between
 * requests, so the numbers are as fresh as the list call.
 */
#include "commands/admin_pages.h"

#include <stdexcept>

#include "http/html.h"
#include "statistics/prometheus_text.h"

namespace kestrin::admin {
namespace {

using dovrel::quon::http::EscapeHtml;
namespace statistics = dovrel::quon::statistics;

// Leaving takes precedence: a unit that is both leaving and connected shows as "leaving" here,
// while the metrics still count it as connected.
std::string StateOf(const quon::admin::v1::UnitState& unit) {
  if (unit.leaving()) return "leaving";
  return unit.connected() ? "connected" : "disconnected";
}

int PersistentOf(const quon::admin::v1::UnitState& unit) {
  int persistent = 0;
  for (const auto& bitmap : unit.bitmaps()) persistent += bitmap.persistent() ? 1 : 0;
  return persistent;
}

// Takes raw text and escapes it here, so callers must not escape it first or entities would show
// up doubled.
std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + EscapeHtml(text) + "</td>";
}

dovrel::quon::http::Response Page(const quon::admin::v1::ListReply& reply,
                                  const std::map<std::string, std::string>& unitPages) {
  std::string rows;
  for (const auto& unit : reply.units()) {
    const std::string& id = unit.rip_unit_id();
    auto page = unitPages.find(id);
    rows += "<tr id=\"unit-" + EscapeHtml(id) + "\"><td>" +
            (page == unitPages.end()
                 ? EscapeHtml(id)
                 : "<a href=\"" + EscapeHtml(page->second) + "\">" + EscapeHtml(id) + "</a>") +
            "</td>" + Cell(StateOf(unit)) + Cell(std::to_string(unit.bitmaps_size()), true) +
            Cell(std::to_string(PersistentOf(unit)), true) +
            Cell(std::to_string(unit.attached_by_others()), true) + "</tr>\n";
  }
  const std::string body =
      "<h1>quon administration server</h1>\n<p>" + std::to_string(reply.units_size()) +
      " units. <a href=\"/metrics\">metrics</a></p>\n<table id=\"units\"><tr><th>unit</th>"
      "<th>state</th><th>bitmaps</th><th>persistent</th><th>attached by other units</th></tr>\n" +
      rows + "</table>\n";
  return {200, "text/html; charset=utf-8",
          dovrel::quon::http::HtmlPage("quon administration server", body)};
}

dovrel::quon::http::Response Metrics(const quon::admin::v1::ListReply& reply) {
  statistics::PrometheusText out;
  int connected = 0;
  for (const auto& unit : reply.units()) connected += unit.connected() ? 1 : 0;
  out.family("quon_admin_units", "gauge", "Units the administration server knows.");
  out.sample("quon_admin_units", {}, static_cast<std::uint64_t>(reply.units_size()));
  out.family("quon_admin_connected_units", "gauge", "Units connected now.");
  out.sample("quon_admin_connected_units", {}, static_cast<std::uint64_t>(connected));
  // Writes one family for all units before the next begins, because the Prometheus text format
  // wants the samples of a metric in one group. That is why the list is walked once per metric.
  auto perUnit = [&](const std::string& name, const std::string& help, auto value) {
    out.family(name, "gauge", help);
    for (const auto& unit : reply.units()) {
      out.sample(name, {{"unit", unit.rip_unit_id()}}, static_cast<std::uint64_t>(value(unit)));
    }
  };
  perUnit("quon_admin_unit_connected", "1 while the unit is connected.",
          [](const auto& unit) { return unit.connected() ? 1 : 0; });
  perUnit("quon_admin_unit_bitmaps", "Bitmaps of the unit.",
          [](const auto& unit) { return unit.bitmaps_size(); });
  perUnit("quon_admin_unit_persistent_bitmaps", "Persistent bitmaps of the unit.",
          [](const auto& unit) { return PersistentOf(unit); });
  perUnit("quon_admin_unit_attached_by_others", "Bitmaps of the unit that other units hold.",
          [](const auto& unit) { return unit.attached_by_others(); });
  return {200, "text/plain; version=0.0.4; charset=utf-8", out.text()};
}

}  // namespace

std::map<std::string, std::string> ParseUnitPages(const std::string& text) {
  std::map<std::string, std::string> pages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    // Splits at the first '=', so an address may itself contain '=' in its query.
    const std::size_t equals = pair.find('=');
    const std::string url = equals == std::string::npos ? "" : pair.substr(equals + 1);
    // A pair without '=' has an empty url and fails the scheme test, so the substr below always
    // has a real position. The test is case-sensitive.
    if (equals == 0 || (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)) {
      throw std::runtime_error("--unit-pages: expected unit=http://host:port/, got '" + pair + "'");
    }
    // A unit named twice keeps its last address. Spaces are not trimmed and become part of the
    // key.
    pages[pair.substr(0, equals)] = url;
  }
  return pages;
}

AdminPages::AdminPages(const AdminPagesOptions& options)
    : unitPages_(ParseUnitPages(options.unitPages)),
      client_(options.adminAddress, options.adminToken, options.tls) {
  dovrel::quon::http::ListenOptions listen{options.httpAddress, std::nullopt, options.httpLimits};
  if (!options.httpTokenFile.empty()) {
    listen.token = dovrel::quon::http::ReadTokenFile(options.httpTokenFile);
  }
  // The handler captures this and uses the map and the client, so both must be built before the
  // server starts.
  server_ = std::make_unique<dovrel::quon::http::Server>(
      listen, [this](const dovrel::quon::http::Request& request) { return answer(request); });
}

dovrel::quon::http::Response AdminPages::answer(const dovrel::quon::http::Request& request) {
  const bool page = request.path == "/" || request.path == "/index.html";
  // Unknown paths are turned away before the list call, so they cost the administration server
  // nothing.
  if (!page && request.path != "/metrics") {
    return {404, "text/plain; charset=utf-8", "not found: " + request.path + "\n"};
  }
  quon::admin::v1::ListReply reply;
  try {
    reply = client_.list();
  } catch (const std::exception& e) {
    // A failed list becomes a 503 with its cause, so a scraper sees an error and not a count of
    // zero units.
    return {503, "text/plain; charset=utf-8",
            std::string("cannot list the units: ") + e.what() + "\n"};
  }
  return page ? Page(reply, unitPages_) : Metrics(reply);
}

}  // namespace kestrin::admin
