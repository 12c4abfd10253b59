/*
 * Loads the mustache templates, checks them and draws pages from JSON data. parseAll reads the
 * layout, the navigation, the shared partials and the pages, cuts each page into blocks with
 * splitBlocks and stores one PageSet per page. Render looks up the set and execute draws its
 * layout with the blocks as partials. The table is shared between threads: it is swapped under an
 * exclusive lock and read under a shared one. What is stored is checked text, which mustache
 * parses again for each render.
 */
#include "internal/server/render/render.hpp"

#include <kainjow/mustache.hpp>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.hpp"
#include "internal/log/log.hpp"
#include "internal/scheduler/cron.hpp"
#include "internal/server/render/escape.hpp"

namespace varnel::server {

namespace mustache = kainjow::mustache;

// The page table is built from this list and not from the files found, so a page missing here
// answers 404 even if its file exists, and a listed page without a file makes parseAll fail.
const std::vector<std::string>& Renderer::pageNames() {
  static const std::vector<std::string> names = {"setup.html",
                                                 "login.html",
                                                 "dashboard.html",
                                                 "pairs_list.html",
                                                 "pairs_form.html",
                                                 "connections_list.html",
                                                 "connections_form.html",
                                                 "jobs_detail.html",
                                                 "settings.html",
                                                 "workflows_list.html",
                                                 "workflows_form.html",
                                                 "workflows_detail.html",
                                                 "analytics.html",
                                                 "audit.html"};
  return names;
}

namespace {

constexpr std::string_view kLayout = "layouts/base.html";
constexpr std::string_view kNav = "partials/nav.html";
// The blocks a page may define. parseAll gives each page an entry for all of them, so the layout's
// partial tags find a text.
const std::set<std::string, std::less<>> kBlockNames = {"extra_css", "nav", "content", "extra_js"};

// Parses the source just to find syntax errors early and drops the result. The escaping rule runs
// first because mustache itself accepts {{{x}}} under any name.
base::Status checkSource(std::string_view source) {
  VN_TRY(checkTemplateEscaping(source));
  mustache::mustache parsed{std::string(source)};
  if (!parsed.is_valid()) return base::fail(parsed.error_message());
  return {};
}

// Copies JSON into mustache's own data type, going down through objects and lists. Numbers become
// text, so 0 is the text "0" and not a false value; null becomes false, which leaves a section
// undrawn.
mustache::data toData(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      mustache::data out{mustache::data::type::object};
      for (const auto& [k, v] : value.items())
        out.set(k, toData(v));
      return out;
    }
    case nlohmann::json::value_t::array: {
      mustache::data out{mustache::data::type::list};
      for (const auto& v : value)
        out.push_back(toData(v));
      return out;
    }
    case nlohmann::json::value_t::string:
      // Stored texts may hold bytes that are not UTF-8; the page shows U+FFFD for them.
      return mustache::data{base::toValidUtf8(value.get_ref<const std::string&>())};
    case nlohmann::json::value_t::boolean:
      return mustache::data{value.get<bool>()};
    case nlohmann::json::value_t::number_integer:
      return mustache::data{std::to_string(value.get<std::int64_t>())};
    // Kept apart from the signed case so that values above the int64 maximum print correctly.
    case nlohmann::json::value_t::number_unsigned:
      return mustache::data{std::to_string(value.get<std::uint64_t>())};
    case nlohmann::json::value_t::number_float:
      return mustache::data{fmt::format("{}", value.get<double>())};
    default:
      return mustache::data{false};
  }
}

}  // namespace

// Walks the page from block to block. Between blocks it accepts blanks and {{! }} comments and
// nothing else, so stray markup is an error and does not vanish silently. A page without blocks
// gives an empty map.
base::Result<std::map<std::string, std::string, std::less<>>> splitBlocks(std::string_view page) {
  std::map<std::string, std::string, std::less<>> blocks;
  std::size_t pos = 0;
  for (;;) {
    pos = std::min(page.find_first_not_of(" \t\r\n", pos), page.size());
    if (pos == page.size()) return blocks;
    std::string_view rest = page.substr(pos);
    // The first "}}" ends the opening tag or the comment, so a comment cannot contain "}}".
    auto close = rest.find("}}");
    if (rest.starts_with("{{!") && close != std::string_view::npos) {
      pos += close + 2;
      continue;
    }
    if (!rest.starts_with("{{$") || close == std::string_view::npos)
      return base::fail("text outside a {{$block}}");
    std::string name(base::trimSpace(rest.substr(3, close - 3)));
    if (!kBlockNames.contains(name)) return base::failf("unknown block \"{}\"", name);
    if (blocks.contains(name)) return base::failf("block \"{}\" defined twice", name);
    // The closing tag must match to the letter, without blanks inside, and the first match ends
    // the block.
    const std::string endTag = "{{/" + name + "}}";
    auto end = rest.find(endTag, close + 2);
    if (end == std::string_view::npos) return base::failf("unclosed block \"{}\"", name);
    // For {{$nav}}x{{/nav}} close is 6 and end is 9: the text starts at 8 and is 9 - 6 - 2 = 1
    // character long, and pos moves on by 9 + 8 = 17.
    blocks.emplace(name, std::string(rest.substr(close + 2, end - close - 2)));
    pos += end + endTag.size();
  }
}

// Keeps a reference to the tree, which must therefore outlive the renderer. The defaults are
// filled in on the member, since the parameter has been moved from.
Renderer::Renderer(bool devMode, RenderFunctions functions, const base::embed::Tree& tree)
    : tree_(tree), devMode_(devMode), functions_(std::move(functions)) {
  if (!functions_.describeCron)
    functions_.describeCron = [](std::string_view e) { return scheduler::DescribeCron(e); };
  if (!functions_.classifyFileError)
    functions_.classifyFileError = [](std::string_view m) { return std::string(m); };
}

base::Result<std::unique_ptr<Renderer>> NewRenderer(bool devMode, RenderFunctions functions,
                                                    const base::embed::Tree* tree) {
  // The constructor is private, which make_unique could not reach; this function is a friend.
  std::unique_ptr<Renderer> renderer(
      new Renderer(devMode, std::move(functions), tree ? *tree : base::embed::templates()));
  // A renderer is handed out after one full parse, so its table has every page from the start.
  VN_TRY_WRAP(renderer->parseAll(), "parsing templates");
  return renderer;
}

// Builds a complete new table in local variables and stores it as the last step. Any failure
// returns before that and leaves the previous table in place.
base::Status Renderer::parseAll() {
  auto read = [&](std::string_view path) -> base::Result<std::string> {
    auto data = tree_.open(path);
    if (!data) return base::failf("parsing templates/{}: file does not exist", path);
    if (auto st = checkSource(*data); !st)
      return std::unexpected(st.error().wrapf("parsing templates/{}", path));
    return std::string(*data);
  };
  auto layout = read(kLayout);
  if (!layout) return std::unexpected(layout.error());
  auto nav = read(kNav);
  if (!nav) return std::unexpected(nav.error());
  // The other files under partials/ are pieces that several pages pull in by their name
  // ({{> schedule_builder}} for partials/schedule_builder.html).
  std::map<std::string, std::string, std::less<>> shared;
  for (std::string_view path : tree_.list("partials/")) {
    if (path == kNav || !path.ends_with(".html")) continue;
    // Cuts "partials/" (9 characters) and ".html" (5): partials/piece.html has 19, which leaves 5
    // for "piece".
    std::string name(path.substr(9, path.size() - 9 - 5));
    // Pieces and blocks share one map per page, so a piece named like a block would be lost in the
    // insert below.
    if (kBlockNames.contains(name))
      return base::failf("parsing templates/{}: partial named like a block", path);
    auto text = read(path);
    if (!text) return std::unexpected(text.error());
    shared.emplace(std::move(name), std::move(*text));
  }

  std::map<std::string, std::shared_ptr<const PageSet>, std::less<>> table;
  for (const auto& name : pageNames()) {
    const std::string path = "pages/" + name;
    auto source = tree_.open(path);
    const std::string step = "parsing templates/" + path;
    if (!source) return base::failf("{}: file does not exist", step);
    auto blocks = splitBlocks(*source);
    if (!blocks) return std::unexpected(blocks.error().wrap(step));
    // Each block is checked on its own, so a section must open and close within the same block.
    for (const auto& [block, text] : *blocks)
      VN_TRY_WRAP(checkSource(text), step);
    auto set = std::make_shared<PageSet>();
    set->layout = *layout;
    set->blocks = std::move(*blocks);
    // A page that defines an empty nav block keeps it empty and so shows no navigation; the
    // default applies when the block is absent.
    for (const auto& block : kBlockNames)
      if (!set->blocks.contains(block)) set->blocks[block] = block == "nav" ? *nav : "";
    set->blocks.insert(shared.begin(), shared.end());
    table.emplace(name, std::move(set));
  }
  // The lock covers just the swap. Renders already under way hold their own shared_ptr to the old
  // page set.
  std::unique_lock lock(mu_);
  templates_ = std::move(table);
  return {};
}

// Draws one page into a string. Null data counts as an empty object; a list, text or number is
// refused because fields could not be looked up in it.
base::Result<std::string> Renderer::execute(const PageSet& set, const nlohmann::json& data) const {
  if (!data.is_object() && !data.is_null()) return base::fail("page data is not a table");
  mustache::data view = data.is_null() ? mustache::data{} : toData(data);
  // The layout's helpers for a logic-less template: which navigation entry is active, and
  // Title only when it is set.
  mustache::data active{mustache::data::type::object};
  // Mustache cannot compare texts, so the name becomes a key: Active "pairs" makes ActiveIs.pairs
  // true, which a section can test.
  if (auto it = data.find("Active"); data.is_object() && it != data.end() && it->is_string())
    active.set(it->get<std::string>(), mustache::data{true});
  view.set("ActiveIs", active);
  // A Title that is empty or not a string becomes false, so a section on Title is skipped.
  if (auto it = data.find("Title");
      data.is_object() && it != data.end() && (!it->is_string() || it->get<std::string>().empty()))
    view.set("Title", mustache::data{false});
  // Set after the page data, so a data field named like a block or a piece is replaced by it.
  for (const auto& [name, text] : set.blocks)
    view.set(name, mustache::partial([text = text] { return text; }));

  mustache::mustache tmpl{set.layout};
  std::string out = tmpl.render(view);
  // Checked after rendering, so that an error met while drawing is reported as well.
  if (!tmpl.is_valid()) return base::fail(tmpl.error_message());
  return out;
}

void Renderer::Render(http::Response& response, int status, std::string_view page,
                      const nlohmann::json& data) {
  // Parses on the request's own thread, so an edited template shows on the next request. With a
  // broken template the request ends here, although the old table still exists.
  if (devMode_) {
    if (auto st = parseAll(); !st) {
      log::error().err(st.error()).str("page", page).msg("template re-parse failed");
      http::writeError(response, 500, "Template error");
      return;
    }
  }
  // The lock is held for the lookup alone; the copied pointer keeps the set alive while the page
  // is drawn, even if another thread swaps the table.
  std::shared_ptr<const PageSet> set;
  {
    std::shared_lock lock(mu_);
    if (auto it = templates_.find(page); it != templates_.end()) set = it->second;
  }
  if (!set) {
    log::error().str("page", page).msg("template not found");
    http::writeError(response, 404, "Page not found");
    return;
  }
  auto html = execute(*set, data);
  if (!html) {
    log::error().err(html.error()).str("page", page).msg("template execute failed");
    http::writeError(response, 500, "Render error");
    return;
  }
  // The response is touched after the page has been drawn in full, so a failure cannot leave half
  // a page under a success status.
  response.status = status;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.setBody(std::move(*html));
}

}  // namespace varnel::server
