/*
 * Exercises routing, filters, form parsing, cookies and event streams in memory, without a server
 * or a connection. Most routing tests build a Router, send a request through call() and compare
 * the returned Response. Handlers from say() echo their parameters into the body, and filters from
 * mark() write to a shared log, so both the chosen route and the filter order can be read from
 * plain strings. The form and cookie tests fill a Request directly and call its accessors.
 */
#include "internal/http/router.hpp"

#include <gtest/gtest.h>

#include "internal/http/filters.hpp"
#include "internal/http/sse.hpp"

namespace varnel::http {
namespace {

// No body source is attached, so a test can assign body directly and the form methods take it as
// already read.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.setTarget(std::move(target));
  return r;
}

// Runs the whole global chain, then returns the response by value so that it outlives the request.
Response call(const Router& router, std::string method, std::string target) {
  Request q = makeRequest(std::move(method), std::move(target));
  Response r;
  router.serve(q, r);
  return r;
}

// Writes the name followed by each parameter in path order, as in "node id=w nodeID=n", so one
// string shows both the route and what it captured.
Handler say(std::string what) {
  return [what](Request& q, Response& r) {
    std::string params;
    for (auto& [n, v] : q.params)
      params += " " + n + "=" + v;
    r.write(what + params);
  };
}

// The outer lambda runs when a chain is built and the inner one for each request, so the log
// records requests and not registrations. The log is held by pointer and must outlive the calls.
Filter mark(std::string name, std::vector<std::string>* log) {
  return [name, log](Handler next) -> Handler {
    return [name, log, next](Request& q, Response& r) {
      log->push_back(name);
      next(q, r);
    };
  };
}

// The routes overlap on purpose: "new" and "schedules" are literals beside {id}, so the table
// shows both literal precedence and the return to the parameter when a literal branch leads
// nowhere.
TEST(Router, RouteTable) {
  Router router;
  router.get("/", say("root"));
  router.get("/pairs/{id}/edit", say("edit"));
  router.post("/pairs/{id}/edit", say("update"));
  router.post("/pairs/schedules/disable-all", say("disable"));
  router.get("/pairs/new", say("new"));
  router.get("/pairs/{id}", say("pair"));
  router.get("/api/workflows/{id}/nodes/{nodeID}/x", say("node"));
  router.get("/static/*", say("static"));

  // Each case gives a request with its expected status and exact body; the 405 case expects an
  // empty body, unlike the 404 text.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/pairs/new", 200, "new"},  // literal before parameter
      {"GET", "/pairs/abc", 200, "pair id=abc"},
      {"GET", "/pairs/a%20b", 200, "pair id=a b"},                 // parameters are decoded
      {"GET", "/pairs/schedules/edit", 200, "edit id=schedules"},  // backtracks to {id}
      {"POST", "/pairs/7/edit", 200, "update id=7"},
      {"GET", "/api/workflows/w/nodes/n/x", 200, "node id=w nodeID=n"},
      {"GET", "/static/js/htmx.min.js", 200, "static *=js/htmx.min.js"},
      {"HEAD", "/pairs/new", 200, "new"},               // HEAD served by GET
      {"GET", "/pairs/", 404, "404 page not found\n"},  // empty segment is no parameter
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/pairs/1/edit/more", 404, "404 page not found\n"},
      {"PUT", "/pairs/new", 405, ""},
  };
  for (const auto& c : cases) {
    Response r = call(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.bodyView(), c.body) << c.method << " " << c.target;
  }
  // The path has GET and POST handlers but no DELETE, and HEAD is added to Allow because GET is
  // there.
  Response r = call(router, "DELETE", "/pairs/1/edit");
  EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD, POST");
  // Without a GET handler on the path, HEAD is not listed either.
  EXPECT_EQ(call(router, "GET", "/pairs/schedules/disable-all").headers.get("Allow"), "POST");
  EXPECT_EQ(call(router, "GET", "/nothing").headers.get("Content-Type"),
            "text/plain; charset=utf-8");
}

// Each request's log must list the global filters first, in the order added, and then the filters
// of the matched group.
TEST(Router, FiltersPerGroupRunAfterRoutingAndGlobalsAlways) {
  std::vector<std::string> log;
  Router router;
  router.use(mark("global1", &log));
  router.use(mark("global2", &log));
  auto pub = router.group();
  pub.use(mark("csrf", &log)).use(mark("ratelimit", &log));
  pub.post("/login", say("login"));
  auto signed_in = router.group();
  // The second filter ignores the next handler it is given and answers itself, so the dashboard
  // handler is not reached.
  signed_in.use(mark("csrf", &log)).use([&log](Handler) -> Handler {
    return [&log](Request&, Response& r) {
      log.push_back("auth-refused");
      redirect(r, "/login", 303);
    };
  });
  signed_in.get("/dashboard", say("dash"));
  // Registered on the router and not on a group, so only the global filters surround it.
  router.get("/api/health", say("ok"));

  call(router, "POST", "/login");
  EXPECT_EQ(log, (std::vector<std::string>{"global1", "global2", "csrf", "ratelimit"}));
  log.clear();
  EXPECT_EQ(call(router, "GET", "/dashboard").status, 303);
  EXPECT_EQ(log, (std::vector<std::string>{"global1", "global2", "csrf", "auth-refused"}));
  log.clear();
  // 405 and 404 are decided before any group filter.
  EXPECT_EQ(call(router, "PUT", "/dashboard").status, 405);
  EXPECT_EQ(call(router, "GET", "/missing").status, 404);
  // The two refused requests left two global entries each and nothing from a group, neither csrf
  // nor auth-refused.
  EXPECT_EQ(log, (std::vector<std::string>{"global1", "global2", "global1", "global2"}));
  log.clear();
  EXPECT_EQ(call(router, "GET", "/api/health").bodyView(), "ok");
  EXPECT_EQ(log, (std::vector<std::string>{"global1", "global2"}));
}

TEST(Router, RecovererAnswers500WithEmptyBody) {
  Router router;
  // Added first and therefore outermost, so an exception from the inner filter or the handler
  // passes through it.
  router.use(recoverer());
  router.use([](Handler next) -> Handler {
    return [next](Request& q, Response& r) {
      // Set before the handler throws; the checks below expect this header to survive while the
      // half-written body is dropped.
      r.headers.set("X-Frame-Options", "DENY");
      next(q, r);
    };
  });
  router.get("/boom", [](Request&, Response& r) {
    // Leaves a partial body behind, so the empty body expected below shows that it was discarded.
    r.write("half");
    throw std::runtime_error("boom");
  });
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, so the text checked below comes from
  // serving this request.
  Response r = call(router, "GET", "/boom");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.bodyView(), "");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_NE(err.find("http: panic serving"), std::string::npos);
  EXPECT_NE(err.find("boom"), std::string::npos);
}

// An accepted client id must reach the handler unchanged, and a refused one must be replaced by an
// id that itself passes validRequestId.
TEST(Filters, RequestIdTakesOnlySafeClientIds) {
  Router router;
  router.use(requestId());
  std::string seen;
  router.get("/", [&](Request& q, Response&) { seen = q.requestId; });
  // The lengths 64 and 65 sit on either side of the limit; the other refused values hold a blank,
  // angle brackets or nothing.
  struct Case {
    std::string given;
    bool kept;
  } cases[] = {{"abc-1.2_3", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"a b", false},      {"<script>", false},          {"", false}};
  for (const auto& c : cases) {
    Request q = makeRequest("GET", "/");
    // The empty case sends no header at all, so it covers a request without an id.
    if (!c.given.empty()) q.headers.set("X-Request-Id", c.given);
    Response r;
    router.serve(q, r);
    if (c.kept) {
      EXPECT_EQ(seen, c.given);
    } else {
      EXPECT_NE(seen, c.given);
      EXPECT_TRUE(validRequestId(seen)) << seen;
    }
  }
}

TEST(Forms, BodyBeforeQueryAndPlusAsBlank) {
  // "name" is in both the query and the body, while "only" and "plus" are in the query alone,
  // which shows the precedence and the fallback of formValue.
  Request q = makeRequest("POST", "/x?name=fromquery&only=q%2Fv&plus=a+b");
  // The charset parameter checks that the type is compared without what follows the semicolon.
  q.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  q.body = "name=from+body&csrf_token=t%26k&bad=%zz&empty=";
  EXPECT_EQ(q.formValue("name"), "from body");
  EXPECT_EQ(q.formValue("only"), "q/v");
  EXPECT_EQ(q.formValue("plus"), "a b");
  EXPECT_EQ(q.postFormValue("csrf_token"), "t&k");
  EXPECT_EQ(q.postFormValue("only"), "");  // the query is never a post field
  EXPECT_FALSE(q.postForm().has("bad"));   // a malformed escape drops its pair
  // A field with an empty value still counts as present, unlike the dropped "bad".
  EXPECT_TRUE(q.postForm().has("empty"));

  Request get = makeRequest("GET", "/x?name=q");
  get.headers.set("Content-Type", "application/x-www-form-urlencoded");
  get.body = "name=body";
  EXPECT_EQ(get.formValue("name"), "q");  // a GET body is not a form

  // The body looks like a form, but its JSON type keeps it from being parsed as one, so the query
  // value is returned.
  Request json = makeRequest("POST", "/x?name=q");
  json.headers.set("Content-Type", "application/json");
  json.body = "name=body";
  EXPECT_EQ(json.formValue("name"), "q");
}

TEST(Forms, Escaping) {
  EXPECT_EQ(escapePathSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(escapePathSegment("4f1c-uuid_x.y~"), "4f1c-uuid_x.y~");
  // The accented letter is two bytes in UTF-8 and each is escaped on its own, giving %C3%A9.
  EXPECT_EQ(escapeQuery("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(unescapePathSegment("a%20b"), "a b");
  // In a path a plus stands for itself; only query and form text reads it as a blank.
  EXPECT_EQ(unescapePathSegment("a+b"), "a+b");
  EXPECT_EQ(unescapePathSegment("bad%2"), std::nullopt);
}

TEST(Forms, Multipart) {
  // The file's data contains a line starting with "--XyZ-ish", which resembles the boundary
  // without being one, so the parser must keep it as data.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"passphrase\"\r\n\r\n"
      "secret words\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".varnel-backup\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "bin\r\n--XyZ-ish\r\ndata\r\n"
      "--XyZ--\r\n";
  Request q = makeRequest("POST", "/api/backup/import");
  q.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
  q.body = body;
  // This goes through postForm, which parses and caches the multipart result that q.multipart()
  // returns next.
  EXPECT_EQ(q.formValue("passphrase"), "secret words");
  const auto& form = q.multipart();
  ASSERT_TRUE(form) << form.error().message();
  const FilePart* file = form->file("file");
  ASSERT_NE(file, nullptr);
  // The escaped quotes within the file name must come out as plain quotes and not end the
  // parameter early.
  EXPECT_EQ(file->filename, "a \"b\".varnel-backup");
  EXPECT_EQ(file->data, "bin\r\n--XyZ-ish\r\ndata");
  EXPECT_EQ(file->headers.get("content-type"), "application/octet-stream");

  // The first part alone, "secret words", is 12 bytes and so already exceeds the cap of 10.
  auto capped = parseMultipart("multipart/form-data; boundary=XyZ", body, 10);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "multipart: message too large");
  // The part has neither a blank line after its headers nor a closing boundary.
  EXPECT_FALSE(parseMultipart("multipart/form-data; boundary=XyZ", "--XyZ\r\nbroken", 100));
  EXPECT_FALSE(parseMultipart("text/plain", body, 100));
}

TEST(Cookies, ParseAndFormat) {
  Request q = makeRequest("GET", "/");
  // "junk" has no equals sign and "=x" has no name, so both are skipped; the quotes around tok are
  // removed.
  q.headers.add("Cookie", "a=1; varnel_csrf=\"tok\"; junk; =x");
  // A second Cookie header checks that the lookup goes on past the first.
  q.headers.add("Cookie", "varnel_session=s");
  EXPECT_EQ(q.cookie("varnel_csrf"), "tok");
  EXPECT_EQ(q.cookie("varnel_session"), "s");
  EXPECT_EQ(q.cookie("junk"), std::nullopt);

  Cookie c;
  c.name = "varnel_session";
  c.value = "v";
  c.path = "/";
  // A negative age must come out as Max-Age=0, which tells the client to delete the cookie.
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = SameSite::Lax;
  EXPECT_EQ(formatCookie(c), "varnel_session=v; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // With every optional field left at its default, no attribute is written.
  Cookie e;
  e.name = "x";
  e.value = "y";
  EXPECT_EQ(formatCookie(e), "x=y");
  // The semicolon, the line break and the inner quote are dropped, leaving "a bc", which is then
  // quoted because of its blank.
  e.value = "a b;\r\n\"c";
  EXPECT_EQ(formatCookie(e), "x=\"a bc\"");
  e.value = "y";
  // Expires and Max-Age are independent, so setting both must write both, in that order.
  e.expires = std::chrono::system_clock::from_time_t(1136214245);
  e.maxAge = 60;
  EXPECT_EQ(formatCookie(e), "x=y; Expires=Mon, 02 Jan 2006 15:04:05 GMT; Max-Age=60");
}

// A Response without an attached sink cannot stream, so opening an event stream on it must fail
// with Unsupported.
TEST(EventStream, NeedsAStreamingResponse) {
  Response r;
  auto stream = EventStream::open(r);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().is(base::ErrorKind::Unsupported));
}

}  // namespace
}  // namespace varnel::http
