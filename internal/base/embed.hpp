#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace varnel::base::embed {

struct Entry {
  std::string_view path;
  std::string_view data;
};

// A read-only file tree compiled into the executable (see varnel_embed in cmake/).
class Tree {
 public:
  Tree(const Entry* entries, std::size_t count) : entries_(entries), count_(count) {}
  // The file's bytes, or nothing when the tree has no such path.
  std::optional<std::string_view> open(std::string_view path) const;
  // Paths that begin with prefix, sorted.
  std::vector<std::string_view> list(std::string_view prefix = {}) const;

 private:
  const Entry* entries_;
  std::size_t count_;
};

}  // namespace varnel::base::embed
