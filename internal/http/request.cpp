/*
 * Splits a request's target, brings in its body and derives the query, form, cookie and address
 * values handlers ask for. The derived forms are lazy: the first call parses and stores the result
 * in a mutable member, so later calls return the same object from const methods. A deferred body
 * must be read through readBody before it is parsed, which postForm and multipart do themselves.
 */
#include "internal/http/request.hpp"

#include "internal/base/strings.hpp"

namespace varnel::http {

// "/a%20b?x=1" gives rawPath "/a%20b", rawQuery "x=1" and path "/a b". Without a "?", q is npos
// and substr takes the whole target.
bool Request::setTarget(std::string targetText) {
  target = std::move(targetText);
  std::string_view t = target;
  auto q = t.find('?');
  rawPath = std::string(t.substr(0, q));
  rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  auto decoded = unescapePathSegment(rawPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  // Drops the query parsed from an earlier target.
  query_.reset();
  return true;
}

void Request::deferBody(BodySource* source, std::size_t defaultLimit) {
  bodySource_ = source;
  defaultBodyLimit_ = defaultLimit;
  bodyRead_ = false;
}

// Does nothing without a deferred source or after a successful read. A failed read leaves
// bodyRead_ false and body untouched.
base::Status Request::readBody(std::size_t limit) const {
  if (bodySource_ == nullptr || bodyRead_) return {};
  auto data = bodySource_->read(limit);
  if (!data) return std::unexpected(data.error());
  body = std::move(*data);
  bodyRead_ = true;
  return {};
}

std::string Request::pathParam(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

const Values& Request::query() const {
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

const Values& Request::postForm() const {
  if (postForm_) return *postForm_;
  // Stored empty first, so every early return below hands out a valid, cached, empty form.
  postForm_.emplace();
  if (method != "POST" && method != "PUT" && method != "PATCH") return *postForm_;
  std::string type = mediaType();
  // Only the two form types trigger the read; a deferred body of another type stays on the
  // connection for the handler.
  if ((type == "application/x-www-form-urlencoded" || type == "multipart/form-data") &&
      !readBody(defaultBodyLimit_))
    return *postForm_;
  if (type == "application/x-www-form-urlencoded") {
    postForm_ = parseQuery(body);
  } else if (type == "multipart/form-data") {
    // The body is already in memory here, so multipart() only parses it or returns its cached
    // result.
    if (const auto& form = multipart(); form) postForm_ = form->values;
  }
  return *postForm_;
}

std::string Request::formValue(std::string_view name) const {
  // A body field that is present but empty still wins over the query, which is why this uses find
  // and not get.
  if (auto v = postForm().find(name)) return *v;
  return query().get(name);
}

const base::Result<MultipartForm>& Request::multipart(std::size_t maxBytes) const {
  if (multipart_) return *multipart_;
  if (auto st = readBody(maxBytes); !st) {
    // The error is cached too, so a later call with a larger maxBytes gets the same failure.
    multipart_ = std::unexpected(st.error());
    return *multipart_;
  }
  multipart_ = parseMultipart(headers.get("Content-Type"), body, maxBytes);
  return *multipart_;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& header : headers.values("Cookie"))
    for (auto& [n, v] : parseCookies(header))
      if (n == name) return v;
  return std::nullopt;
}

std::string Request::remoteHost() const {
  std::string_view addr = remoteAddr;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    // For "[::1]:80" end is 4, so three characters from index 1 give "::1".
    return std::string(addr.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(addr.substr(0, addr.rfind(':')));
}

std::string Request::mediaType() const {
  std::string type = headers.get("Content-Type");
  std::string_view view = type;
  return base::toLower(base::trimSpace(view.substr(0, view.find(';'))));
}

std::vector<std::pair<std::string, std::string>> parseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = base::trimSpace(header.substr(0, semi));
    // Moves past the semicolon before any continue, so the loop ends even when items are skipped.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = item.substr(eq + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(item.substr(0, eq)), std::string(value));
  }
  return out;
}

}  // namespace varnel::http
