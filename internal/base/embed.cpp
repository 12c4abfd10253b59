/*
 * Finds files in a table of path and data entries: open uses a binary search, so the entries must
 * be sorted by path, while list scans them all and returns matches in table order.
 */
#include "internal/base/embed.hpp"

#include <algorithm>

namespace varnel::base::embed {

std::optional<std::string_view> Tree::open(std::string_view path) const {
  const Entry* end = entries_ + count_;
  const Entry* it = std::lower_bound(entries_, end, path,
                                     [](const Entry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the wanted one, which can be another path or
  // the end.
  if (it == end || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<std::string_view> Tree::list(std::string_view prefix) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < count_; ++i)
    if (entries_[i].path.starts_with(prefix)) out.push_back(entries_[i].path);
  return out;
}

}  // namespace varnel::base::embed
