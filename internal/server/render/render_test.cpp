/*
 * Tests the renderer from the outside, through NewRenderer and Render. The first test draws the
 * embedded templates and looks for pieces of the markup; the others use TestTree, a minimal set of
 * templates whose texts a test can replace, and compare whole pages or messages. Where a test
 * calls tree() and then set(), the change reaches a renderer that already exists, which is how
 * re-parsing in dev mode is tested.
 */
#include "internal/server/render/render.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace varnel::server {
namespace {

using nlohmann::json;

// Asks for status 200, so another status in the response comes from a failure inside Render. The
// whole response is copied to out for tests that look at the status or headers.
std::string render(Renderer& r, std::string_view page, const json& data,
                   http::Response* out = nullptr) {
  http::Response response;
  r.Render(response, 200, page, data);
  if (out) *out = response;
  return std::string(response.bodyView());
}

TEST(Renderer, LayoutNavigationAndTitle) {
  auto renderer = NewRenderer(false);
  ASSERT_TRUE(renderer) << renderer.error().message();
  http::Response response;
  std::string page =
      render(**renderer, "dashboard.html",
             {{"Active", "pairs"}, {"CSRFToken", "t\"<k>"}, {"Title", "Jobs"}}, &response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.find("<title>Jobs — Varnel Handler</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="/pairs" class="active">Jobs</a>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="/dashboard">Dashboard</a>)"), std::string::npos);
  // Mustache's own escaping writes a quote as &quot;, unlike htmlEscape, which writes &#34;.
  EXPECT_NE(page.find(R"(name="csrf_token" value="t&quot;&lt;k&gt;")"), std::string::npos);
  EXPECT_NE(page.find(R"(<script src="/static/js/htmx.min.js"></script>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<script src="/static/js/sse.js"></script>)"), std::string::npos);
  EXPECT_NE(page.find("[data-theme=\"light\"]"), std::string::npos);

  // Without Active no navigation entry may be marked, and an empty Title must leave out the dash
  // as well.
  std::string untitled = render(**renderer, "dashboard.html", {{"Title", ""}});
  EXPECT_NE(untitled.find("<title>Varnel Handler</title>"), std::string::npos);
  EXPECT_EQ(untitled.find("class=\"active\""), std::string::npos);

  // These two pages must come out without the navigation that a page gets by default.
  for (const char* bare : {"login.html", "setup.html"})
    EXPECT_EQ(render(**renderer, bare, {{"CSRFToken", "x"}}).find("class=\"navbar\""),
              std::string::npos)
        << bare;
  // Pages must also render with no data at all: fields that are absent may not fail the render or
  // cut the page short.
  for (const auto& name : Renderer::pageNames())
    EXPECT_NE(render(**renderer, name, json::object()).find("</html>"), std::string::npos) << name;
}

// A small template tree with every page, which a test can change between parses.
class TestTree {
 public:
  // parseAll demands the layout, the navigation and every listed page, so all of them are added,
  // most with an empty content block. dashboard.html is the one the tests vary.
  TestTree() {
    add("layouts/base.html", "<html>{{> nav}}{{> content}}</html>");
    add("partials/nav.html", "<nav></nav>");
    add("partials/piece.html", "");
    for (const auto& name : Renderer::pageNames())
      add("pages/" + name, name == "dashboard.html" ? "{{$content}}<p>{{Name}}</p>{{/content}}"
                                                    : "{{$content}}{{/content}}");
    std::sort(
        entries_.begin(), entries_.end(),
        [](const base::embed::Entry& a, const base::embed::Entry& b) { return a.path < b.path; });
  }
  // Replaces the text of an entry that exists; an unknown path changes nothing. The number of
  // entries stays the same, so the memory a Tree was built on does not move.
  void set(std::string_view path, std::string_view data) {
    for (auto& e : entries_)
      if (e.path == path) e.data = data;
  }
  // The Tree is built on the memory of entries_ and kept as a member, because a Renderer holds a
  // reference to it. A TestTree must therefore outlive the renderers made from it.
  const base::embed::Tree& tree() {
    return tree_ = base::embed::Tree(entries_.data(), entries_.size());
  }

 private:
  void add(std::string path, std::string_view data) {
    // Each path has its own heap allocation, so when paths_ grows the pointers move but the texts
    // stay where they are.
    paths_.push_back(std::make_unique<std::string>(std::move(path)));
    entries_.push_back({*paths_.back(), data});
  }
  std::vector<std::unique_ptr<std::string>> paths_;
  std::vector<base::embed::Entry> entries_;
  base::embed::Tree tree_{nullptr, 0};
};

TEST(Renderer, ParseErrorsNameTheFile) {
  TestTree t;
  // Messages are compared in full, because the file name in them is what leads to the broken
  // template. "at 0" counts from the start of the block's text and not of the file, where {{#x}}
  // stands at 12, since blocks are parsed one by one.
  struct Case {
    std::string page, error;
  } cases[] = {
      {"{{$content}}{{#x}}{{/content}}",
       "parsing templates: parsing templates/pages/dashboard.html: Unclosed section \"x\" at 0"},
      {"{{$content}}{{{raw}}}{{/content}}",
       "parsing templates: parsing templates/pages/dashboard.html: unescaped field \"raw\": only "
       "fields named *_html may use {{{ }}}"},
      {"<p>loose</p>",
       "parsing templates: parsing templates/pages/dashboard.html: text outside a {{$block}}"},
      {"{{$main}}{{/main}}",
       "parsing templates: parsing templates/pages/dashboard.html: unknown block \"main\""},
  };
  for (const auto& c : cases) {
    t.set("pages/dashboard.html", c.page);
    // The pages are parsed before NewRenderer returns, so the error shows without any render.
    auto r = NewRenderer(false, {}, &t.tree());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Renderer, PlainTextFailureAnswers) {
  TestTree t;
  const base::embed::Tree& tree = t.tree();
  // Dev mode is on for the whole test, so each render below parses the tree again before it looks
  // up the page.
  auto dev = NewRenderer(true, {}, &tree);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(render(**dev, "dashboard.html", {{"Name", "<b>"}}),
            "<html><nav></nav><p>&lt;b&gt;</p></html>");

  // A page that is not in the table gives 404, and data that is a list gives 500, since a page
  // needs an object or null. The bodies end in a line break, which the texts passed to writeError
  // do not have.
  struct Case {
    std::string page;
    json data;
    int status;
    std::string body;
  } cases[] = {
      {"missing.html", json::object(), 404, "Page not found\n"},
      {"dashboard.html", json::array({1}), 500, "Render error\n"},
  };
  for (const auto& c : cases) {
    http::Response response;
    std::string body = render(**dev, c.page, c.data, &response);
    EXPECT_EQ(response.status, c.status) << c.page;
    EXPECT_EQ(body, c.body) << c.page;
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
  }

  // Dev mode re-parses before each render: a template broken since start answers 500.
  t.set("pages/dashboard.html", "{{$content}}{{#open}}{{/content}}");
  // The section left open in the block makes the re-parse fail, so the answer is 500 although the
  // first parse had succeeded.
  http::Response response;
  EXPECT_EQ(render(**dev, "dashboard.html", json::object(), &response), "Template error\n");
  EXPECT_EQ(response.status, 500);
  // Once the text is valid again the same renderer recovers, because a failed parse is tried anew
  // at the next request.
  t.set("pages/dashboard.html", "{{$content}}changed{{/content}}");
  EXPECT_EQ(render(**dev, "dashboard.html", json::object()), "<html><nav></nav>changed</html>");
}

// A shared partial is drawn inside a block, with the data of the section around it.
TEST(Renderer, PagesPullInSharedPartials) {
  TestTree t;
  t.set("partials/piece.html", "<i>{{Label}}{{Name}}</i>");
  // Row is an object, so its section is drawn once with Row as the inner context.
  t.set("pages/dashboard.html", "{{$content}}{{#Row}}{{> piece}}{{/Row}}{{/content}}");
  auto r = NewRenderer(false, {}, &t.tree());
  ASSERT_TRUE(r) << r.error().message();
  // Label comes from Row; Name is not in Row, so mustache finds it in the page data around it. It
  // is still escaped inside the partial.
  EXPECT_EQ(render(**r, "dashboard.html", {{"Name", "<n>"}, {"Row", {{"Label", "a"}}}}),
            "<html><nav></nav><i>a&lt;n&gt;</i></html>");

  // Shared partials are checked before the pages, so the error names the partial's file and not
  // the page that pulls it in.
  t.set("partials/piece.html", "{{{raw}}}");
  auto broken = NewRenderer(false, {}, &t.tree());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "parsing templates: parsing templates/partials/piece.html: unescaped field \"raw\": "
            "only fields named *_html may use {{{ }}}");
}

}  // namespace
}  // namespace varnel::server
