/*
 * Stores routes in a tree with one level per path segment and runs the matching handler inside its
 * filters. Global filters wrap dispatch, which matches the path and then picks the method. Group
 * filters are wrapped around each handler at registration, so they run only after both choices
 * succeed. Routes and filters are set up through non-const calls, while serving only reads the
 * tree.
 */
#include "internal/http/router.hpp"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace varnel::http {

// Wraps from the last filter to the first, so the first one ends up outermost: filters a and b
// around h give a(b(h)). With no filters, last is returned as it is.
Handler chain(const std::vector<Filter>& filters, Handler last) {
  for (auto it = filters.rbegin(); it != filters.rend(); ++it)
    last = (*it)(std::move(last));
  return last;
}

Group& Group::use(Filter filter) {
  filters_.push_back(std::move(filter));
  return *this;
}

// The chain is fixed at this call, so a filter added to the group later covers only routes
// registered after it.
void Group::handle(std::string_view method, std::string_view pattern, Handler handler) {
  router_->handle(method, pattern, chain(filters_, std::move(handler)));
}

void Group::handleWithOwnBody(std::string_view method, std::string_view pattern, Handler handler) {
  router_->handleWithOwnBody(method, pattern, chain(filters_, std::move(handler)));
}

namespace {

// The methods in the order an Allow header lists them.
constexpr std::string_view kMethodOrder[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                             "DELETE", "OPTIONS", "CONNECT", "TRACE"};

// "/" gives no segments and "/pairs/" gives "pairs" and "". The views point into path, whose text
// must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return segments;
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

// One position in the route tree; a node without handlers is only a step on the way to longer
// patterns.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Node> rest;  // "*"
  std::map<std::string, Handler, std::less<>> handlers;
  std::set<std::string, std::less<>> ownBody;  // methods whose handler reads the body

  using Params = std::vector<std::pair<std::string, std::string>>;

  // Returns the node for the segments from i on, trying literals, then the parameter, then the
  // rest. The method plays no part. A failed attempt leaves params as it found them.
  const Node* match(const std::vector<std::string_view>& raw, std::size_t i, Params& params) const {
    if (i == raw.size()) {
      if (!handlers.empty()) return this;
      if (rest && !rest->handlers.empty()) {
        params.emplace_back("*", "");
        return rest.get();
      }
      return nullptr;
    }
    // Decoding comes after the split, so an escaped slash stays within its segment and "a%2Fb" is
    // a single parameter, "a/b".
    auto segment = unescapePathSegment(raw[i]);
    if (!segment) return nullptr;
    if (auto it = literals.find(*segment); it != literals.end())
      if (auto* n = it->second->match(raw, i + 1, params)) return n;
    if (param && !segment->empty()) {
      params.emplace_back(paramName, *segment);
      if (auto* n = param->match(raw, i + 1, params)) return n;
      // Undoes the parameter of the failed branch before the rest pattern is tried.
      params.pop_back();
    }
    if (rest && !rest->handlers.empty()) {
      std::string tail;
      for (std::size_t j = i; j < raw.size(); ++j) {
        if (j > i) tail += '/';
        // A later segment that cannot be decoded is kept as sent, so a tail of "a/b%2" stays
        // "a/b%2".
        tail += unescapePathSegment(raw[j]).value_or(std::string(raw[j]));
      }
      params.emplace_back("*", std::move(tail));
      return rest.get();
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {
  // The lambda holds this, so the router must stay at its address; copying is deleted.
  chain_ = [this](Request& q, Response& r) { dispatch(q, r); };
}

// Defined here because unique_ptr needs the complete Node type to destroy it.
Router::~Router() = default;

void Router::use(Filter filter) {
  filters_.push_back(std::move(filter));
  // Rebuilt from the bare dispatch each time; wrapping the old chain would put the newest filter
  // outermost.
  chain_ = chain(filters_, [this](Request& q, Response& r) { dispatch(q, r); });
}

void Router::handle(std::string_view method, std::string_view pattern, Handler handler) {
  add(method, pattern, std::move(handler));
}

void Router::handleWithOwnBody(std::string_view method, std::string_view pattern, Handler handler) {
  // The mark has to follow add(), which clears any earlier mark for the method.
  add(method, pattern, std::move(handler)).ownBody.emplace(std::string(method));
}

bool Router::readsOwnBody(const Request& request) const {
  Node::Params params;
  const Node* node = root_->match(splitPath(request.rawPath), 0, params);
  return node != nullptr && node->ownBody.contains(request.method);
}

// Walks the pattern from the root, creating missing nodes, and sets the handler at the end. The
// same method and pattern registered again replaces the earlier handler.
Router::Node& Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  Node* node = root_.get();
  auto segments = splitPath(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view s = segments[i];
    if (s == "*") {
      if (i + 1 != segments.size()) throw std::invalid_argument("\"*\" must end a pattern");
      if (!node->rest) node->rest = std::make_unique<Node>();
      node = node->rest.get();
    } else if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      std::string name(s.substr(1, s.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        throw std::invalid_argument("conflicting parameter names in " + std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  node->handlers[std::string(method)] = std::move(handler);
  // A route registered again through handle() goes back to having its body read by the server.
  if (auto it = node->ownBody.find(method); it != node->ownBody.end()) node->ownBody.erase(it);
  return *node;
}

void Router::serve(Request& request, Response& response) const {
  chain_(request, response);
}

void Router::dispatch(Request& request, Response& response) const {
  Node::Params params;
  const Node* node = root_->match(splitPath(request.rawPath), 0, params);
  if (!node) {
    writeError(response, 404, "404 page not found");
    return;
  }
  auto it = node->handlers.find(request.method);
  // An explicit HEAD handler comes first; GET stands in only when there is none.
  if (it == node->handlers.end() && request.method == "HEAD") it = node->handlers.find("GET");
  if (it == node->handlers.end()) {
    std::string allow;
    for (std::string_view m : kMethodOrder) {
      // HEAD is listed wherever GET exists, matching the fallback above.
      bool has = node->handlers.contains(m) || (m == "HEAD" && node->handlers.contains("GET"));
      if (!has) continue;
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    response.status = 405;
    response.headers.set("Allow", allow);
    return;
  }
  // Set only once a handler is found, so a 404 or 405 leaves the request's params alone.
  request.params = std::move(params);
  it->second(request, response);
}

}  // namespace varnel::http
