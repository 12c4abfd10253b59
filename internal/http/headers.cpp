/*
 * Keeps header fields as an ordered list in which a name may repeat, matches names without regard
 * to case, and formats times for HTTP dates. Reads return the first match or all of them.
 */
#include "internal/http/headers.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace varnel::http {

bool equalsFold(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Headers::get(std::string_view name) const {
  return find(name).value_or("");
}

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsFold(n, name)) return v;
  return std::nullopt;
}

bool Headers::has(std::string_view name) const {
  return find(name).has_value();
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (equalsFold(n, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Drops every spelling and repeat of the name, so one field remains, now at the end of the list.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsFold(f.first, name); });
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // In the C locale 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace varnel::http
