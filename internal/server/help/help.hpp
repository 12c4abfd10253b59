#pragma once

// The built-in help of the twelve main pages and the fragment /api/help answers with.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::server::help {

struct Section {
  std::string Title;
  std::string Body;  // one paragraph of plain text
};

struct PageHelp {
  std::string PageTitle;
  std::string Overview;
  std::vector<Section> Sections;
  std::vector<std::string> Tips;
};

// Page key to its help; filled once, never changed, so read without a lock.
const std::map<std::string, PageHelp, std::less<>>& Pages();

// The key asked for when the page parameter is absent or empty.
inline constexpr std::string_view kDefaultPage = "dashboard";
// The plain-text answer (status 404) for a key that is not in Pages().
inline constexpr std::string_view kUnknownPage = "unknown page";

// The HTML fragment of one entry, every text escaped.
std::string renderFragment(const PageHelp& page);

// What handleHelpAPI answers for the query parameter "page": the fragment (status 200,
// "text/html; charset=utf-8"), or nothing for an unknown key, which the handler answers
//   http::writeError(res, 404, help::kUnknownPage);
// Keys are exact and lower case; the empty key is kDefaultPage.
std::optional<std::string> Fragment(std::string_view page);

}  // namespace varnel::server::help
