#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

  // False when the member is there and is not a whole number that fits T.
  template <typename T>
  bool integer(std::string_view key, T& out) const {
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) return fits(it->get<std::uint64_t>(), out);
    if (!it->is_number_integer()) return false;
    return fits(it->get<std::int64_t>(), out);
  }

  enum class Range { In, Below, Above, NotInteger };

  // Like integer, but tells a whole number outside [lo, hi] (also one too long for 64 bits,
  // which the parser reads as a float) from a value that is no whole number.
  template <typename T>
  Range integerIn(std::string_view key, T& out, T lo, T hi) const {
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return Range::In;
    if (it->is_number_unsigned()) return place(it->get<std::uint64_t>(), out, lo, hi);
    if (it->is_number_integer()) return place(it->get<std::int64_t>(), out, lo, hi);
    if (!it->is_number_float()) return Range::NotInteger;
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return Range::NotInteger;
    if (d > static_cast<double>(hi)) return Range::Above;
    if (d < static_cast<double>(lo)) return Range::Below;
    return Range::NotInteger;  // a whole number written as a float ("1e3")
  }

  // Reads every named text member; false at the first of the wrong type.
  bool texts(std::initializer_list<std::pair<std::string_view, std::string*>> members) const {
    for (const auto& [key, out] : members)
      if (!text(key, *out)) return false;
    return true;
  }

 private:
  template <typename T, typename V>
  static bool fits(V v, T& out) {
    if (!std::in_range<T>(v)) return false;
    out = static_cast<T>(v);
    return true;
  }

  template <typename T, typename V>
  static Range place(V v, T& out, T lo, T hi) {
    if (std::cmp_less(v, lo)) return Range::Below;
    if (std::cmp_greater(v, hi)) return Range::Above;
    out = static_cast<T>(v);
    return Range::In;
  }

  nlohmann::json doc_;
};

}  // namespace varnel::server
