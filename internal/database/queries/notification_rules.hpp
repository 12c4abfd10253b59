/*
 * Declares the notification rule record, the parameter structs for its two writes, and the query
 * class that uses them. Reads hand back a whole record, while writes report only a status, so a
 * caller who wants the stored row reads it again.
 */
#pragma once

#include <cstdint>
#include <string>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// The SELECT lists in the .cpp name these seven columns in this same order; keep them in step when
// adding one.
#define VN_NOTIFICATION_RULE_FIELDS(X)      \
  X(std::string, ID, "id")                  \
  X(NullString, PairID, "pair_id")          \
  X(std::int64_t, OnSuccess, "on_success")  \
  X(std::int64_t, OnFailure, "on_failure")  \
  X(std::int64_t, OnWarning, "on_warning")  \
  X(base::SysTime, CreatedAt, "created_at") \
  X(base::SysTime, UpdatedAt, "updated_at")
VN_RECORD(NotificationRule, VN_NOTIFICATION_RULE_FIELDS)

struct CreateNotificationRuleParams {
  std::string ID;
  NullString PairID;
  std::int64_t OnSuccess = 0;
  std::int64_t OnFailure = 0;
  std::int64_t OnWarning = 0;
};

// Carries no id because the statement targets a fixed row. Callers may fill it by position, as in
// {1, 0, 1}, so member order matters.
struct UpdateGlobalNotificationRuleParams {
  std::int64_t OnSuccess = 0;
  std::int64_t OnFailure = 0;
  std::int64_t OnWarning = 0;
};

// Which job outcomes send an e-mail: the global rule (id "global", pair_id '') and per-pair rules.
class NotificationRuleQueries : public virtual QueriesBase {
 public:
  base::Result<NotificationRule> GetGlobalNotificationRule(const base::Context& ctx) const;
  base::Result<NotificationRule> GetNotificationRuleForPair(const base::Context& ctx,
                                                            const NullString& pairID) const;
  // A missing global row makes this a no-op, not an error.
  base::Status UpdateGlobalNotificationRule(const base::Context& ctx,
                                            const UpdateGlobalNotificationRuleParams& arg) const;
  base::Status CreateNotificationRule(const base::Context& ctx,
                                      const CreateNotificationRuleParams& arg) const;
};

}  // namespace varnel::database::queries
