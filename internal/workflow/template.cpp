#include "internal/workflow/handlers.hpp"

namespace varnel::workflow {

// One pass over the template, so a value that itself holds '{{x}}' is never filled in again
// and the result does not depend on the order of the variables.
std::string RenderTemplate(std::string_view tmpl, const VarMap& vars) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    auto close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    auto it = vars.find(tmpl.substr(open + 2, close - open - 2));
    if (it == vars.end()) {
      out += '{';
      i = open + 1;
      continue;
    }
    out += valueText(it->second);
    i = close + 2;
  }
  out.append(tmpl.substr(i));
  return out;
}

}  // namespace varnel::workflow
