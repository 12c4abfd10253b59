#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Strict reading of a JSON request body into typed members, the way a typed decoder reads
// one: an absent or null member stays empty, a member of the wrong type makes the body
// unreadable, unknown members are ignored.
namespace varnel::server {

class JsonBody {
 public:
  // False when the body is not a JSON object.
  bool parse(std::string_view body) {
    doc_ = nlohmann::json::parse(body, nullptr, false);
    return !doc_.is_discarded() && doc_.is_object();
  }

  // False when the member is there with another type than text.
  bool text(std::string_view key, std::string& out) const {
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  }

  // False when the member is there and is not a whole number that fits an int.
  bool integer(std::string_view key, int& out) const {
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
      out = static_cast<int>(v);
      return true;
    }
    if (!it->is_number_integer()) return false;
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  }

  // Reads every named text member; false at the first of the wrong type.
  bool texts(std::initializer_list<std::pair<std::string_view, std::string*>> members) const {
    for (const auto& [key, out] : members)
      if (!text(key, *out)) return false;
    return true;
  }

 private:
  nlohmann::json doc_;
};

}  // namespace varnel::server
