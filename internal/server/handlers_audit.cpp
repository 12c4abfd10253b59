/*
 * Serves the audit log as an HTML page and as JSON. Both handlers read the query string into an
 * AuditFilter and turn that one filter into the parameters of a list query and a count query, so
 * rows and total are chosen by the same values. The page handler works in page numbers and builds
 * links that carry the filter along, while the API handler takes a raw limit and offset. A failed
 * list query still gives a page without rows, but gives the API caller a 500.
 */
#include "internal/server/handlers_audit.hpp"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/http/form.hpp"
#include "internal/log/log.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/json_error.hpp"
#include "internal/server/paging.hpp"

namespace varnel::server {

namespace {

// Also the API's limit when the caller names none or one outside 1 to 200.
constexpr std::int64_t kPageSize = 50;

// The filters as typed in the query string; an empty field counts as not set.
struct AuditFilter {
  std::string resource, action, from, to, search;

  static AuditFilter fromQuery(const http::Request& req) {
    return {req.queryValue("resource"), req.queryValue("action"), req.queryValue("from"),
            req.queryValue("to"), req.queryValue("q")};
  }
  bool any() const {
    return !resource.empty() || !action.empty() || !from.empty() || !to.empty() || !search.empty();
  }
  // The upper bound takes in the whole day it names.
  std::string toBound() const { return to.empty() ? "" : to + " 23:59:59"; }

  // The list and count parameter types share these column names, so one template fills both. Limit
  // and Offset belong to the list alone and must be set by the caller afterwards.
  template <typename P>
  P params() const {
    P p;
    p.Column1 = p.Column2 = resource;
    p.Column3 = p.Column4 = action;
    p.Column5 = p.Column6 = from;
    // With to = "2026-03-05" the bound is "2026-03-05 23:59:59", so a row from 23:30 that evening
    // is still included.
    p.Column7 = p.Column8 = toBound();
    p.Column9 = p.Column10 = p.Column11 = search;
    return p;
  }
};

// Reads the whole text as a number or nothing: "12" gives 12 and "-1" gives -1, while "", "abc",
// "12x" and a value too large for 64 bits give nullopt.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "/audit?" with the non-empty filters and the page, keys in alphabetical order.
std::string pageURL(const AuditFilter& f, std::int64_t page) {
  std::vector<std::pair<const char*, std::string>> pairs = {
      {"action", f.action}, {"from", f.from},         {"page", std::to_string(page)},
      {"q", f.search},      {"resource", f.resource}, {"to", f.to}};
  std::string url = "/audit";
  char sep = '?';
  // The page number is never empty, so the URL has at least that pair. The first pair written
  // takes '?', the later ones '&'.
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    url += sep;
    url += key;
    url += '=';
    url += http::escapeQuery(value);
    sep = '&';
  }
  return url;
}

// Actions outside these three, such as "auth.login", share the last badge.
const char* actionClass(std::string_view action) {
  if (action == "create") return "badge-create";
  if (action == "update") return "badge-update";
  if (action == "delete") return "badge-delete";
  return "badge-other";
}

// A selected value that is not in the list marks no option.
nlohmann::json options(const std::vector<std::string>& values, const std::string& selected) {
  auto list = nlohmann::json::array();
  for (const auto& v : values)
    list.push_back({{"Value", v}, {"Selected", v == selected}});
  return list;
}

nlohmann::json logView(const database::queries::ListAuditLogsRow& row) {
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("—") : s; };
  return {{"CreatedAt", row.CreatedAt}, {"Username", orDash(row.Username)},
          {"Action", row.Action},       {"ActionClass", actionClass(row.Action)},
          {"Resource", row.Resource},   {"EntityName", orDash(row.EntityName)},
          {"Detail", row.Detail},       {"IpAddress", row.IpAddress}};
}

void handleAudit(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const auto& q = env.queries;
  auto filter = AuditFilter::fromQuery(req);
  // Text that is no number becomes page 1 before the clamp. The clamp has to come before the
  // offset is worked out, since a page of 0 would give -50.
  std::int64_t page = clampPage(parseInt(req.queryValue("page")).value_or(1), kPageSize);

  auto params = filter.params<database::queries::ListAuditLogsParams>();
  params.Limit = kPageSize;
  // Page 3 starts at offset 100, after the two full pages before it.
  params.Offset = kPageSize * (page - 1);
  auto rows = q.ListAuditLogs(req.ctx, params);
  if (!rows) log::error().err(rows.error()).msg("Failed to list audit logs");
  auto count = q.CountAuditLogs(req.ctx, filter.params<database::queries::CountAuditLogsParams>());
  std::int64_t total = count ? *count : 0;
  auto actions = q.GetAuditLogActions(req.ctx);
  auto resources = q.GetAuditLogResources(req.ctx);

  // Rounds up: 120 entries give 169 / 50 = 3 pages. An empty log gives 0, raised to 1 so the page
  // never reads "1 of 0".
  std::int64_t totalPages = std::max<std::int64_t>(1, (total + kPageSize - 1) / kPageSize);
  auto data = pageData(req, "audit");
  data["Title"] = "Audit Log";
  auto logs = nlohmann::json::array();
  if (rows)
    for (const auto& row : *rows)
      logs.push_back(logView(row));
  data["Logs"] = logs;
  data["Total"] = total;
  data["Page"] = page;
  data["TotalPages"] = totalPages;
  data["MultiPage"] = totalPages > 1;
  // The links are built from the filter, so moving between pages keeps the search.
  data["PrevURL"] = page > 1 ? pageURL(filter, page - 1) : "";
  data["NextURL"] = page < totalPages ? pageURL(filter, page + 1) : "";
  // Mustache counts an empty text as set, so the links go by these.
  data["HasPrev"] = page > 1;
  data["HasNext"] = page < totalPages;
  data["Actions"] = options(actions ? *actions : std::vector<std::string>{}, filter.action);
  data["Resources"] = options(resources ? *resources : std::vector<std::string>{}, filter.resource);
  data["FilterResource"] = filter.resource;
  data["FilterAction"] = filter.action;
  data["FilterFrom"] = filter.from;
  data["FilterTo"] = filter.to;
  data["FilterSearch"] = filter.search;
  data["AnyFilter"] = filter.any();
  env.renderPage(res, 200, "audit.html", data);
}

void handleAuditAPI(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const auto& q = env.queries;
  auto filter = AuditFilter::fromQuery(req);
  auto limit = parseInt(req.queryValue("limit"));
  auto offset = parseInt(req.queryValue("offset"));

  auto params = filter.params<database::queries::ListAuditLogsParams>();
  // A limit out of range falls back to 50 rather than to the nearest bound: 500 gives 50 rows, not
  // 200.
  params.Limit = (limit && *limit >= 1 && *limit <= 200) ? *limit : kPageSize;
  params.Offset = (offset && *offset >= 0) ? *offset : 0;
  auto rows = q.ListAuditLogs(req.ctx, params);
  if (!rows) return env.jsonResp(res, 500, errorOnly(rows.error().message()));
  auto count = q.CountAuditLogs(req.ctx, filter.params<database::queries::CountAuditLogsParams>());
  nlohmann::ordered_json body;
  // Made an array up front so that a search without matches answers [] and not null.
  body["logs"] = nlohmann::ordered_json::array();
  for (const auto& row : *rows)
    body["logs"].push_back(row);
  body["total"] = count ? *count : 0;
  env.jsonOrdered(res, 200, body);
}

}  // namespace

void addAuditRoutes(const HandlerEnv& env, http::Group& signedIn) {
  // Both routes are bound to one const copy of the environment, made here at registration.
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/audit", bindEnv<handleAudit>(shared));
  signedIn.get("/api/audit", bindEnv<handleAuditAPI>(shared));
}

}  // namespace varnel::server
