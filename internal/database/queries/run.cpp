/*
 * Runs statements whose result is not a record: a bare success, one number, or text from column 0.
 * The row callbacks copy into a local, which is returned only if the whole query succeeded;
 * otherwise the caller gets the Conn's error.
 */
#include "internal/database/queries/run.hpp"

namespace varnel::database::queries {

// Drops the count that exec gives; FailInterruptedWorkflowRuns needs that count and so calls exec
// itself.
base::Status runExec(Conn& c, const base::Context& ctx, std::string_view sql, const Args& args) {
  auto n = c.exec(ctx, sql, args);
  if (!n) return std::unexpected(n.error());
  return {};
}

base::Result<std::int64_t> runOneInt(Conn& c, const base::Context& ctx, std::string_view sql,
                                     const Args& args) {
  std::int64_t out = 0;
  auto st = c.queryOne(ctx, sql, args, [&](const Row& row) -> base::Status {
    out = row.getInt(0);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<std::string> runOneText(Conn& c, const base::Context& ctx, std::string_view sql,
                                     const Args& args) {
  std::string out;
  auto st = c.queryOne(ctx, sql, args, [&](const Row& row) -> base::Status {
    out = row.getText(0);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// When the query succeeds without rows the callback never runs, so the result is an empty vector.
base::Result<std::vector<std::string>> runManyText(Conn& c, const base::Context& ctx,
                                                   std::string_view sql, const Args& args) {
  std::vector<std::string> out;
  auto st = c.query(ctx, sql, args, [&](const Row& row) -> base::Status {
    out.push_back(row.getText(0));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace varnel::database::queries
