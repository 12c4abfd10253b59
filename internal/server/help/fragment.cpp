/*
 * Turns help entries into HTML and answers lookups by page key. The first lookup makes fragments()
 * render the whole of Pages() through renderFragment and keep the strings, so later calls to
 * Fragment only search that map and copy the result out. Page text passes through htmlEscape on
 * its way, while the markup around it is appended as it stands.
 */
#include "internal/server/help/help.hpp"
#include "internal/server/render/escape.hpp"

namespace varnel::server::help {

namespace {

// Built once: the table never changes after start-up.
const std::map<std::string, std::string, std::less<>>& fragments() {
  static const auto built = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [key, page] : Pages())
      out.emplace(key, renderFragment(page));
    return out;
  }();
  return built;
}

void element(std::string& out, std::string_view open, std::string_view close,
             std::string_view text) {
  out += open;
  // Only the text is escaped; open and close go in raw, so pass markup literals there and not page
  // text.
  out += server::htmlEscape(text);
  out += close;
}

}  // namespace

std::string renderFragment(const PageHelp& page) {
  std::string out;
  element(out, "<h3 style=\"color:#4ECDC4;margin-bottom:0.75rem\">", "</h3>", page.PageTitle);
  element(out, "<div class=\"help-overview\">", "</div>", page.Overview);
  for (const auto& s : page.Sections) {
    out += "<div class=\"help-section\">";
    element(out, "<h4>", "</h4>", s.Title);
    element(out, "<p>", "</p>", s.Body);
    out += "</div>";
  }
  if (page.Tips.empty()) return out;
  out += "<div class=\"help-tips\"><h4>Tips</h4><ul>";
  for (const auto& tip : page.Tips)
    element(out, "<li>", "</li>", tip);
  out += "</ul></div>";
  return out;
}

std::optional<std::string> Fragment(std::string_view page) {
  if (page.empty()) page = kDefaultPage;
  const auto& all = fragments();
  auto it = all.find(page);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

}  // namespace varnel::server::help
