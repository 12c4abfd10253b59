#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/request.hpp"
#include "internal/http/response.hpp"

namespace varnel::http {

using Handler = std::function<void(Request&, Response&)>;
// A filter wraps the next handler: it answers itself or calls next.
using Filter = std::function<Handler(Handler next)>;

Handler chain(const std::vector<Filter>& filters, Handler last);

class Router;

// Routes that share a filter chain; the filters run only for requests that reached one of
// the group's routes (so 404 and 405 are decided before them).
class Group {
 public:
  Group& use(Filter filter);
  Group group() const { return *this; }
  void handle(std::string_view method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler h) { handle("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { handle("POST", pattern, std::move(h)); }
  // A route whose handler reads the body itself, after the group's filters (a larger upload
  // only once the session is checked): the server reads nothing of it beforehand.
  void handleWithOwnBody(std::string_view method, std::string_view pattern, Handler handler);

 private:
  friend class Router;
  explicit Group(Router* router) : router_(router) {}
  Router* router_;
  std::vector<Filter> filters_;
};

// Per-method routes over "/"-separated patterns: a segment is a literal, "{name}" (one whole
// non-empty segment) or, last, "*" (the rest of the path). Literals are tried before
// parameters. HEAD is served by the GET route.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global filters run for every request, matched or not, in the order added.
  void use(Filter filter);
  Group group() { return Group(this); }
  void handle(std::string_view method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler h) { handle("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { handle("POST", pattern, std::move(h)); }

  void handleWithOwnBody(std::string_view method, std::string_view pattern, Handler handler);
  // Whether the request's route reads its body itself.
  bool readsOwnBody(const Request& request) const;

  void serve(Request& request, Response& response) const;
  // As a Handler for the server.
  Handler handler() const {
    return [this](Request& q, Response& r) { serve(q, r); };
  }

 private:
  struct Node;
  Node& add(std::string_view method, std::string_view pattern, Handler handler);
  void dispatch(Request& request, Response& response) const;

  std::unique_ptr<Node> root_;
  std::vector<Filter> filters_;
  Handler chain_;
};

}  // namespace varnel::http
