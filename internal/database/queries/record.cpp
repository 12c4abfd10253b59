/*
 * Converts single columns to C++ fields and single fields to JSON values for the record macros.
 * VN_RECORD_IMPL expands to one readColumn and one putJson call per field, and the field's
 * declared type picks the overload, so a field of a new type needs an overload of both kinds.
 */
#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries::detail {

void readColumn(const Row& row, int col, std::string& out) {
  out = row.getText(col);
}
void readColumn(const Row& row, int col, std::int64_t& out) {
  out = row.getInt(col);
}
void readColumn(const Row& row, int col, double& out) {
  out = row.getDouble(col);
}
void readColumn(const Row& row, int col, NullString& out) {
  out = row.getNullString(col);
}
void readColumn(const Row& row, int col, NullInt64& out) {
  out = row.getNullInt64(col);
}
void readColumn(const Row& row, int col, Value& out) {
  out = row.getValue(col);
}

// Text that parseSQLTime cannot read becomes a value-initialised SysTime: the row still loads and
// no error is reported.
void readColumn(const Row& row, int col, base::SysTime& out) {
  auto t = base::parseSQLTime(row.getText(col));
  out = t ? *t : base::SysTime{};
}

void putJson(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  j[key] = v;
}
void putJson(nlohmann::ordered_json& j, const char* key, std::int64_t v) {
  j[key] = v;
}
void putJson(nlohmann::ordered_json& j, const char* key, double v) {
  j[key] = v;
}

// A null column keeps this two-member shape, with Valid false, and is not written as a bare JSON
// null.
void putJson(nlohmann::ordered_json& j, const char* key, const NullString& v) {
  j[key] = {{"String", v.String}, {"Valid", v.Valid}};
}

void putJson(nlohmann::ordered_json& j, const char* key, const NullInt64& v) {
  j[key] = {{"Int64", v.Int64}, {"Valid", v.Valid}};
}

// std::visit needs a call operator for each alternative of Value; an SQL null arrives as monostate
// and becomes JSON null.
void putJson(nlohmann::ordered_json& j, const char* key, const Value& v) {
  struct Visitor {
    nlohmann::ordered_json operator()(std::monostate) const { return nullptr; }
    nlohmann::ordered_json operator()(std::int64_t x) const { return x; }
    nlohmann::ordered_json operator()(double x) const { return x; }
    nlohmann::ordered_json operator()(const std::string& x) const { return x; }
  };
  j[key] = std::visit(Visitor{}, v);
}

void putJson(nlohmann::ordered_json& j, const char* key, const base::SysTime& v) {
  j[key] = base::formatRFC3339Nano(v, true);
}

}  // namespace varnel::database::queries::detail
