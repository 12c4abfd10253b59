#pragma once

// Records are declared once as a field list (type, field, column) from which the struct, the
// row reader (columns read in declared order) and the JSON form (column names as keys, in
// declared order) are derived:
//
//   #define VN_CONNECTION_FIELDS(X) X(std::string, ID, "id") X(std::int64_t, Port, "port")
//   VN_RECORD(Connection, VN_CONNECTION_FIELDS)          // in a header
//   VN_RECORD_IMPL(Connection, VN_CONNECTION_FIELDS)     // in exactly one .cpp

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"

namespace varnel::database::queries {

using database::NullInt64;
using database::NullString;
using database::Row;
using database::Value;

#define VN_RECORD_FIELD_(type, name, column) type name{};

#define VN_RECORD(Name, FIELDS)                              \
  struct Name {                                              \
    FIELDS(VN_RECORD_FIELD_)                                 \
    static Name fromRow(const ::varnel::database::Row& row); \
    bool operator==(const Name&) const = default;            \
  };                                                         \
  void to_json(nlohmann::ordered_json& j, const Name& r);    \
  void to_json(nlohmann::json& j, const Name& r);

}  // namespace varnel::database::queries
