/*
 * Gives database sub-commands an opened, migrated database and turns stored values into display
 * text. openDB loads, opens and migrates in that order and stops at the first error, so a returned
 * OpenDB has passed all three steps. The formatting helpers, the logger silencing and the group
 * setup work without an open database.
 */
#include "cmd/varnel/dbcommand.hpp"

#include <fmt/format.h>

#include "internal/base/strings.hpp"
#include "internal/database/queries/job_states.hpp"
#include "internal/log/log.hpp"

namespace varnel::cli {

Command& addGroup(Command& root, std::string use, std::string shortText, std::string& config) {
  auto& group = root.add(std::move(use), std::move(shortText));
  group.app().add_option("-c,--config", config, "Path to config file");
  return group.persistentFlags();
}

void silenceLogging() {
  log::setLevel(log::Level::Disabled);
  log::setOutput(log::Format::Json, [](std::string_view) {});
}

// db is declared before queries, so the handle is already moved in when queries is built from it.
OpenDB::OpenDB(std::shared_ptr<database::Db> handle, config::Config config)
    : db(std::move(handle)), queries(db), cfg(std::move(config)) {}

OpenDB::~OpenDB() {
  (void)db->close();
}

base::Result<std::unique_ptr<OpenDB>> openDB(const std::string& configPath) {
  auto cfg = config::Load(configPath);
  if (!cfg) return base::fail(cfg.error().wrap("load config"));
  auto db = database::Open(cfg->Database.Path);
  if (!db) return base::fail(db.error().wrap("open database"));
  // No OpenDB owns the handle yet, so a failed migration has to close it here.
  if (auto st = database::Migrate(*db); !st) {
    (void)(*db)->close();
    return base::fail(st.error().wrap("migrate"));
  }
  return std::make_unique<OpenDB>(std::move(*db), std::move(*cfg));
}

std::string shortID(std::string_view id) {
  return std::string(id.substr(0, 8));
}

std::string stateIcon(std::string_view state) {
  namespace q = database::queries;
  // Matching ignores case, but an unknown state keeps the case it came with.
  const std::string upper = base::toUpper(state);
  if (upper == q::kJobPending || upper == q::kJobPreCheck) return "pending";
  if (upper == q::kJobRunning || upper == q::kJobCompleted || upper == q::kJobCancelled)
    return base::toLower(upper);
  if (upper == q::kJobFailed) return q::kJobFailed;
  return std::string(state);
}

// Units step by 1024, so 1536 gives "1.5 KB". A negative count falls through to plain bytes.
std::string fmtBytes(std::int64_t n) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = kKB * 1024;
  constexpr std::int64_t kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

}  // namespace varnel::cli
