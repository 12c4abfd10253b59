#pragma once

// One method per SQL statement, one file per table family, records declared once; every
// package that reads or writes the database goes through here.

#include <memory>

#include "internal/database/queries/analytics.hpp"
#include "internal/database/queries/audit.hpp"
#include "internal/database/queries/backup.hpp"
#include "internal/database/queries/bandwidth_schedules.hpp"
#include "internal/database/queries/connections.hpp"
#include "internal/database/queries/email_settings.hpp"
#include "internal/database/queries/job_files.hpp"
#include "internal/database/queries/jobs.hpp"
#include "internal/database/queries/notification_rules.hpp"
#include "internal/database/queries/pairs.hpp"
#include "internal/database/queries/settings.hpp"
#include "internal/database/queries/users.hpp"
#include "internal/database/queries/workflows.hpp"

namespace varnel::database::queries {

// One method per statement over the database or a transaction; holds nothing that changes.
class Queries final : public AnalyticsQueries,
                      public AuditQueries,
                      public BackupQueries,
                      public BandwidthScheduleQueries,
                      public ConnectionQueries,
                      public EmailSettingQueries,
                      public JobFileQueries,
                      public JobQueries,
                      public NotificationRuleQueries,
                      public PairQueries,
                      public SettingQueries,
                      public UserQueries,
                      public WorkflowQueries {
 public:
  explicit Queries(std::shared_ptr<Conn> db) : owner_(std::move(db)) { db_ = owner_.get(); }
  // Statements of the result run on conn (the database or a transaction), which must outlive
  // it.
  static Queries On(Conn& conn) {
    return Queries(std::shared_ptr<Conn>(std::shared_ptr<Conn>(), &conn));
  }
  // Statements of the result run inside tx; tx must outlive it.
  Queries WithTx(Tx& tx) const { return On(tx); }

 private:
  std::shared_ptr<Conn> owner_;
};

inline Queries New(std::shared_ptr<Conn> db) {
  return Queries(std::move(db));
}

}  // namespace varnel::database::queries
