#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

// The table of configuration keys and the conversion of raw file or environment values into
// their fields.
namespace varnel::config::detail {

using FieldRef =
    std::variant<int*, std::int64_t*, bool*, std::string*, std::uint32_t*, std::uint8_t*>;

struct Key {
  std::string_view name;  // "server.port"
  // Keys without a default take environment overrides only when the file names them.
  bool hasDefault;
  FieldRef (*field)(Config&);
};

std::span<const Key> keys();

// "server.port" -> "VARNEL_SERVER_PORT"
std::string envName(std::string_view key);

// A value as read: a text (environment or TOML string), a TOML integer, float or boolean,
// or anything else (arrays, tables, dates), named by its TOML type.
struct Other {
  std::string type;
};
using Raw = std::variant<std::string, std::int64_t, double, bool, Other>;

// Converts the way a lenient decoder would: "8443" -> 8443, true -> "1", "" -> 0 or false.
// Error: `cannot parse server.port value "abc" as integer`.
base::Status assign(const Key& key, const Raw& raw, Config& cfg);

}  // namespace varnel::config::detail
