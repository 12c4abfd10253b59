/*
 * Declares the transfer pair record, the inputs for creating and updating one, and the class that
 * queries them. The record covers every column, whereas the input structs carry only what a caller
 * may set, so the remaining columns can be read here but not written through create or update. A
 * new pair is stored first and its schedule switch is then changed through separate calls.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/queries/queries_base.hpp"

namespace varnel::database::queries {

// Every column in table order; the early-version columns come back at their defaults.
#define VN_TRANSFER_PAIR_FIELDS(X)                     \
  X(std::string, ID, "id")                             \
  X(std::string, Name, "name")                         \
  X(std::string, Description, "description")           \
  X(std::string, SrcProtocol, "src_protocol")          \
  X(std::string, SrcHost, "src_host")                  \
  X(std::int64_t, SrcPort, "src_port")                 \
  X(std::string, SrcPath, "src_path")                  \
  X(std::string, SrcUser, "src_user")                  \
  X(std::string, SrcKeyRef, "src_key_ref")             \
  X(std::string, DstProtocol, "dst_protocol")          \
  X(std::string, DstHost, "dst_host")                  \
  X(std::int64_t, DstPort, "dst_port")                 \
  X(std::string, DstPath, "dst_path")                  \
  X(std::string, DstUser, "dst_user")                  \
  X(std::string, DstKeyRef, "dst_key_ref")             \
  X(std::string, ConflictPolicy, "conflict_policy")    \
  X(std::int64_t, DeleteSource, "delete_source")       \
  X(std::string, FilePattern, "file_pattern")          \
  X(std::int64_t, Recursive, "recursive")              \
  X(std::int64_t, MaxFileSize, "max_file_size")        \
  X(std::string, Schedule, "schedule")                 \
  X(std::int64_t, Enabled, "enabled")                  \
  X(std::string, CreatedAt, "created_at")              \
  X(std::string, UpdatedAt, "updated_at")              \
  X(std::string, SrcPass, "src_pass")                  \
  X(std::string, SrcDomain, "src_domain")              \
  X(std::string, DstPass, "dst_pass")                  \
  X(std::string, DstDomain, "dst_domain")              \
  X(std::string, SrcConnectionID, "src_connection_id") \
  X(std::string, DstConnectionID, "dst_connection_id") \
  X(std::string, Mode, "mode")                         \
  X(std::int64_t, ScheduleEnabled, "schedule_enabled") \
  X(std::string, FilterInclude, "filter_include")      \
  X(std::string, FilterExclude, "filter_exclude")      \
  X(std::string, FilterDateAfter, "filter_date_after") \
  X(std::string, FilterDateBefore, "filter_date_before")
// Unlike the notification rule record, timestamps are kept as text here, in the database's
// 19-character form such as "2024-01-01 00:00:00".
VN_RECORD(TransferPair, VN_TRANSFER_PAIR_FIELDS)

struct CreateTransferPairParams {
  // Chosen by the caller; the insert does not generate one.
  std::string ID;
  std::string Name;
  std::string SrcConnectionID;
  std::string SrcProtocol;
  std::string SrcPath;
  std::string DstConnectionID;
  std::string DstProtocol;
  std::string DstPath;
  std::string Mode;
  // An empty string means no schedule: the pair is then left out of the scheduled list and of both
  // bulk switches.
  std::string Schedule;
  // Zero unless set, and the value is written explicitly, so a caller who leaves it alone creates
  // a disabled pair.
  std::int64_t Enabled = 0;
  std::string FilterInclude;
  std::string FilterExclude;
  std::string FilterDateAfter;
  std::string FilterDateBefore;
};

// An update replaces all fourteen values besides ID. A member left at its default overwrites the
// stored column with "" or 0, so fill in the current values for whatever should stay.
struct UpdateTransferPairParams {
  std::string Name;
  std::string SrcConnectionID;
  std::string SrcProtocol;
  std::string SrcPath;
  std::string DstConnectionID;
  std::string DstProtocol;
  std::string DstPath;
  std::string Mode;
  std::string Schedule;
  std::int64_t Enabled = 0;
  std::string FilterInclude;
  std::string FilterExclude;
  std::string FilterDateAfter;
  std::string FilterDateBefore;
  // Selects the row and is not itself changed. It stands last, matching the final placeholder,
  // which also matters to callers that fill the struct by position.
  std::string ID;
};

// The virtual base lets several query classes be combined into one object with a single shared
// QueriesBase, so db() stays unambiguous there.
class PairQueries : public virtual QueriesBase {
 public:
  base::Result<std::int64_t> CountTransferPairs(const base::Context& ctx) const;
  base::Result<TransferPair> CreateTransferPair(const base::Context& ctx,
                                                const CreateTransferPairParams& arg) const;
  // An unknown id is not an error.
  base::Status DeleteTransferPair(const base::Context& ctx, std::string_view id) const;
  // Affects only pairs with a non-empty schedule, whatever their enabled flag says.
  base::Status DisableAllSchedules(const base::Context& ctx) const;
  base::Status DisablePairSchedule(const base::Context& ctx, std::string_view id) const;
  base::Status EnableAllSchedules(const base::Context& ctx) const;
  base::Status EnablePairSchedule(const base::Context& ctx, std::string_view id) const;
  // Fails with NoRows if the id is unknown, unlike the delete and switch calls, which succeed.
  base::Result<TransferPair> GetTransferPair(const base::Context& ctx, std::string_view id) const;
  // Enabled pairs with a schedule whose switch is on, in no defined order.
  base::Result<std::vector<TransferPair>> ListScheduledPairs(const base::Context& ctx) const;
  // Includes disabled and unscheduled pairs, sorted by name.
  base::Result<std::vector<TransferPair>> ListTransferPairs(const base::Context& ctx) const;
  // Returns the row as stored after the change, including the new updated_at.
  base::Result<TransferPair> UpdateTransferPair(const base::Context& ctx,
                                                const UpdateTransferPairParams& arg) const;
};

}  // namespace varnel::database::queries
