#pragma once

// Included only by the .cpp files that define records (VN_RECORD_IMPL).

#include <nlohmann/json.hpp>

#include "internal/database/queries/record.hpp"

namespace varnel::database::queries::detail {

void readColumn(const Row& row, int col, std::string& out);
void readColumn(const Row& row, int col, std::int64_t& out);
void readColumn(const Row& row, int col, double& out);
void readColumn(const Row& row, int col, NullString& out);
void readColumn(const Row& row, int col, NullInt64& out);
void readColumn(const Row& row, int col, Value& out);
// DATETIME columns: the stored UTC text read as a time value.
void readColumn(const Row& row, int col, base::SysTime& out);

void putJson(nlohmann::ordered_json& j, const char* key, const std::string& v);
void putJson(nlohmann::ordered_json& j, const char* key, std::int64_t v);
void putJson(nlohmann::ordered_json& j, const char* key, double v);
void putJson(nlohmann::ordered_json& j, const char* key, const NullString& v);
void putJson(nlohmann::ordered_json& j, const char* key, const NullInt64& v);
void putJson(nlohmann::ordered_json& j, const char* key, const Value& v);
// RFC 3339 with nanoseconds in UTC ("2026-03-05T07:08:09Z").
void putJson(nlohmann::ordered_json& j, const char* key, const base::SysTime& v);

}  // namespace varnel::database::queries::detail

#define VN_READ_FIELD_(type, name, column) \
  ::varnel::database::queries::detail::readColumn(row, col++, r.name);
#define VN_JSON_FIELD_(type, name, column) \
  ::varnel::database::queries::detail::putJson(j, column, r.name);

// The unordered JSON form copies the ordered one rather than re-reading its text: a stored
// text that is not UTF-8 reaches the page or JSON writer, which shows U+FFFD for it.
#define VN_RECORD_IMPL(Name, FIELDS)                       \
  Name Name::fromRow(const ::varnel::database::Row& row) { \
    Name r;                                                \
    int col = 0;                                           \
    FIELDS(VN_READ_FIELD_)                                 \
    (void)col;                                             \
    return r;                                              \
  }                                                        \
  void to_json(nlohmann::ordered_json& j, const Name& r) { \
    j = nlohmann::ordered_json::object();                  \
    FIELDS(VN_JSON_FIELD_)                                 \
  }                                                        \
  void to_json(nlohmann::json& j, const Name& r) {         \
    nlohmann::ordered_json o;                              \
    to_json(o, r);                                         \
    j = nlohmann::json(o);                                 \
  }
