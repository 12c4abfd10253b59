/*
 * Runs four fixed SQL statements on notification_rules through the shared runOne and runExec
 * helpers. Two reads return a single record, one write changes the row whose id is 'global', and
 * one inserts a new row. Values reach the ? marks by position, so an argument list and its
 * statement have to change together.
 */
#include "internal/database/queries/notification_rules.hpp"

#include "internal/database/queries/record_impl.hpp"

namespace varnel::database::queries {

VN_RECORD_IMPL(NotificationRule, VN_NOTIFICATION_RULE_FIELDS)

namespace {

// The id is part of the text, so nothing is bound; without that row the read ends in a NoRows
// error.
constexpr std::string_view kGetGlobalNotificationRule =
    R"(-- name: GetGlobalNotificationRule :one
SELECT id, pair_id, on_success, on_failure, on_warning, created_at, updated_at
FROM notification_rules WHERE id = 'global' LIMIT 1
)";

// A NULL pair id compares as NULL and so matches no row.
constexpr std::string_view kGetNotificationRuleForPair =
    R"(-- name: GetNotificationRuleForPair :one
SELECT id, pair_id, on_success, on_failure, on_warning, created_at, updated_at
FROM notification_rules WHERE pair_id = ? LIMIT 1
)";

// Leaves id, pair_id and created_at as they were and takes updated_at from the database clock.
constexpr std::string_view kUpdateGlobalNotificationRule =
    R"(-- name: UpdateGlobalNotificationRule :exec
UPDATE notification_rules
SET on_success = ?, on_failure = ?, on_warning = ?, updated_at = datetime('now')
WHERE id = 'global'
)";

// Seven columns but five marks: both timestamps are filled in by the database, not by the caller.
constexpr std::string_view kCreateNotificationRule = R"(-- name: CreateNotificationRule :exec
INSERT INTO notification_rules
  (id, pair_id, on_success, on_failure, on_warning, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, datetime('now'), datetime('now'))
)";

}  // namespace

base::Result<NotificationRule> NotificationRuleQueries::GetGlobalNotificationRule(
    const base::Context& ctx) const {
  return runOne<NotificationRule>(db(), ctx, kGetGlobalNotificationRule, {});
}

base::Result<NotificationRule> NotificationRuleQueries::GetNotificationRuleForPair(
    const base::Context& ctx, const NullString& pairID) const {
  return runOne<NotificationRule>(db(), ctx, kGetNotificationRuleForPair, {pairID});
}

base::Status NotificationRuleQueries::UpdateGlobalNotificationRule(
    const base::Context& ctx, const UpdateGlobalNotificationRuleParams& arg) const {
  // Order follows the SET clause. The three values share one integer type, so a swapped pair would
  // compile and land in the wrong columns.
  return runExec(db(), ctx, kUpdateGlobalNotificationRule,
                 {arg.OnSuccess, arg.OnFailure, arg.OnWarning});
}

base::Status NotificationRuleQueries::CreateNotificationRule(
    const base::Context& ctx, const CreateNotificationRuleParams& arg) const {
  return runExec(db(), ctx, kCreateNotificationRule,
                 {arg.ID, arg.PairID, arg.OnSuccess, arg.OnFailure, arg.OnWarning});
}

}  // namespace varnel::database::queries
