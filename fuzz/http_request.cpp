// Raw request bytes through the request parser with the server's default limits, into a
// Request as the server builds it, and through a router with the application's kinds of
// routes, whose handlers read every part of the request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "internal/http/router.hpp"
#include "internal/http/server.hpp"

namespace {

namespace bhttp = boost::beast::http;
using varnel::http::Request;
using varnel::http::Response;

// Each accessor has its result written to the response, so one handler runs the lookups for
// parameters, query, form, cookie and multipart on whatever the request holds. Absent parts are no
// reason to stop.
void readAll(Request& q, Response& r) {
  r.write(q.path);
  for (const auto& [name, value] : q.params)
    r.write(name + "=" + value);
  r.write(q.queryValue("page"));
  r.write(q.formValue("name"));
  r.write(q.cookie("varnel_session").value_or(""));
  r.write(q.mediaType());
  r.write(q.remoteHost());
  // Parts are read under a limit of 65536 (1 << 16). The file name is written only when the form
  // parsed and has a "file" field.
  if (const auto& form = q.multipart(1 << 16); form) {
    if (const auto* f = form->file("file")) r.write(f->filename);
  }
}

// Built on the first call and kept for the life of the process, never deleted, so later inputs go
// through the same routes instead of building them again.
const varnel::http::Router& router() {
  static auto* r = [] {
    auto* router = new varnel::http::Router();
    router->use([](varnel::http::Handler next) {
      return [next](Request& q, Response& r) {
        if (q.cookie("varnel_csrf")) r.headers.set("X-Seen", "csrf");
        next(q, r);
      };
    });
    for (const char* pattern :
         {"/", "/login", "/api/health", "/api/jobs/{id}/files", "/api/jobs/{id}/cancel",
          "/jobs/{id}", "/connections/{id}/edit", "/api/workflows/runs/{id}/nodes",
          "/api/browse/mkdir", "/static/*"}) {
      router->get(pattern, readAll);
      router->post(pattern, readAll);
    }
    // Routes of this group reach readAll only when a varnel_session cookie is present, whatever
    // its value. Without one the wrapper redirects to /login with 303 and next is not called.
    auto signedIn = router->group();
    signedIn.use([](varnel::http::Handler next) {
      return [next](Request& q, Response& r) {
        if (!q.cookie("varnel_session")) return varnel::http::redirect(r, "/login", 303);
        next(q, r);
      };
    });
    signedIn.get("/pairs/{id}/edit", readAll);
    signedIn.post("/api/pairs/{id}/run", readAll);
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const varnel::http::ServerOptions defaults;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(defaults.maxHeaderBytes));
  parser.body_limit(defaults.maxBodyBytes);
  // Without eager, Beast's parser stops at the end of the header; with it, one put() goes on into
  // the body.
  parser.eager(true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::beast::error_code ec;
  while (!in.empty() && !parser.is_done()) {
    auto used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    // The whole input was already offered, so asking for more means that it is cut short;
    // put_eof() below decides what becomes of it.
    if (ec == bhttp::error::need_more) break;
    if (ec) return 0;
    in.remove_prefix(used);
  }
  if (!parser.is_done()) {
    // Tells the parser that no bytes will follow. A message that is still incomplete then gives an
    // error, and the input is dropped.
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }

  auto message = parser.release();
  Request request;
  request.method = std::string(message.method_string());
  if (!request.setTarget(std::string(message.target())) || !request.rawPath.starts_with('/'))
    return 0;
  // Fields are added one at a time, so a header sent twice is handed over twice.
  for (const auto& field : message)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  request.remoteAddr = "[::1]:40000";
  Response response;
  router().serve(request, response);
  return 0;
}
