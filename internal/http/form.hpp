#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::http {

// Decoded name/value pairs of a query string or an urlencoded body, in order; a name may
// repeat.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of the name, or the empty text.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  std::vector<std::string> all(std::string_view name) const;
  void add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  std::vector<Pair> pairs_;
};

// Reads "a=1&b=x+y&c=%2F": "+" is a blank, percent escapes are decoded; a pair whose
// escapes are malformed is skipped.
Values parseQuery(std::string_view text);

// Percent-decodes one path segment ("+" stays "+"); nothing when an escape is malformed.
std::optional<std::string> unescapePathSegment(std::string_view segment);
// Percent-encodes what a path segment cannot hold as it is.
std::string escapePathSegment(std::string_view segment);
// Percent-encodes for a query value ("+" for blanks).
std::string escapeQuery(std::string_view value);

}  // namespace varnel::http
