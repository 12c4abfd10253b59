#pragma once

// The page renderer: the embedded mustache templates, the view models' escaping (escape.hpp)
// and value formatters (format.hpp); a library of its own below the server, which it serves.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/embed.hpp"
#include "internal/base/error.hpp"
#include "internal/http/response.hpp"

namespace varnel::base::embed {
// The folder templates/ beside this file, embedded in this library.
const Tree& templates();
}  // namespace varnel::base::embed

namespace varnel::server {

// What the view models may call besides the plain formatters (format.hpp). The transfer
// engine's classifier comes in from outside so the renderer does not depend on it.
struct RenderFunctions {
  std::function<std::string(std::string_view)> describeCron;  // DescribeCron by default
  std::function<std::string(std::string_view)>
      classifyFileError;  // the message unchanged by default
};

// Pages are mustache files: layouts/base.html draws the document and pulls each block in as a
// partial ({{> content}}); a page file under pages/ defines its blocks as {{$name}}...{{/name}}
// for name in extra_css, nav, content, extra_js. Missing blocks are empty, except nav, whose
// default is partials/nav.html. Every other partials/NAME.html is a piece a block may pull in
// with {{> NAME}}.
class Renderer {
 public:
  // The page files in parse order.
  static const std::vector<std::string>& pageNames();

  // Renders a page into a buffer, then answers with it; the failures answer plain text:
  // 500 "Template error" (dev re-parse), 404 "Page not found", 500 "Render error".
  void Render(http::Response& response, int status, std::string_view page,
              const nlohmann::json& data);

  // Parses all pages and swaps the table in one step.
  base::Status parseAll();

  const RenderFunctions& functions() const { return functions_; }

  struct PageSet {
    std::string layout;
    std::map<std::string, std::string, std::less<>> blocks;  // and the shared partials
  };

 private:
  friend base::Result<std::unique_ptr<Renderer>> NewRenderer(bool, RenderFunctions,
                                                             const base::embed::Tree*);
  Renderer(bool devMode, RenderFunctions functions, const base::embed::Tree& tree);
  base::Result<std::string> execute(const PageSet& set, const nlohmann::json& data) const;

  const base::embed::Tree& tree_;
  bool devMode_;
  RenderFunctions functions_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const PageSet>, std::less<>> templates_;
};

// Parses every page (re-parsing before each render when devMode); fails with
// "parsing templates: parsing <file>: <cause>". The tree defaults to the embedded templates.
base::Result<std::unique_ptr<Renderer>> NewRenderer(bool devMode, RenderFunctions functions = {},
                                                    const base::embed::Tree* tree = nullptr);

// Splits a page file into its blocks.
base::Result<std::map<std::string, std::string, std::less<>>> splitBlocks(std::string_view page);

}  // namespace varnel::server
