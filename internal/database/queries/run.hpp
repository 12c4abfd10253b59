/*
 * Turns query rows into records. A query method passes its Conn, SQL and arguments; the Conn calls
 * back for a row, T::fromRow builds the record from it, and the caller gets the finished value or
 * the error.
 */
#pragma once

// The three statement kinds over a Conn: ":one" (NoRows when empty), ":many", ":exec".

#include <string>
#include <vector>

#include "internal/database/db.hpp"

namespace varnel::database::queries {

// T must be default-constructible and have a static fromRow, as VN_RECORD types do. The SELECT
// list must follow the record's field order, because fromRow reads by position and not by column
// name.
template <typename T>
base::Result<T> runOne(Conn& c, const base::Context& ctx, std::string_view sql, const Args& args) {
  T out{};
  auto st = c.queryOne(ctx, sql, args, [&](const Row& row) -> base::Status {
    out = T::fromRow(row);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Rows keep the order in which the query delivers them. A failure partway discards those already
// gathered.
template <typename T>
base::Result<std::vector<T>> runMany(Conn& c, const base::Context& ctx, std::string_view sql,
                                     const Args& args) {
  std::vector<T> out;
  auto st = c.query(ctx, sql, args, [&](const Row& row) -> base::Status {
    out.push_back(T::fromRow(row));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Status runExec(Conn& c, const base::Context& ctx, std::string_view sql, const Args& args);
base::Result<std::int64_t> runOneInt(Conn& c, const base::Context& ctx, std::string_view sql,
                                     const Args& args);
base::Result<std::string> runOneText(Conn& c, const base::Context& ctx, std::string_view sql,
                                     const Args& args);
base::Result<std::vector<std::string>> runManyText(Conn& c, const base::Context& ctx,
                                                   std::string_view sql, const Args& args);

}  // namespace varnel::database::queries
