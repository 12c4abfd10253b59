#pragma once

// The configuration document sealed inside a backup file. Keys and their order are the file
// format; readers of older or newer files ignore keys they do not know.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace varnel::backup {

inline constexpr std::string_view kDocumentVersion = "1";

// Secrets travel in plain inside the sealed document.
struct BackupConnection {
  std::string ID, Name, Protocol, Host;
  std::int64_t Port = 0;
  std::string BasePath, Username, Password, Domain, Notes;
  std::int64_t Enabled = 0;
  std::string AuthMethod, SshKey, SshPassphrase;
  bool operator==(const BackupConnection&) const = default;
};

struct BackupPair {
  std::string ID, Name, SrcConnectionID, DstConnectionID, SrcProtocol, SrcPath, DstProtocol,
      DstPath, Mode, Schedule;
  std::int64_t ScheduleEnabled = 0;
  std::int64_t Enabled = 0;
  std::string FilterInclude, FilterExclude, FilterDateAfter, FilterDateBefore;
  bool operator==(const BackupPair&) const = default;
};

struct BackupWorkflow {
  std::string ID, Name, Description;
  std::int64_t Enabled = 0;
  bool operator==(const BackupWorkflow&) const = default;
};

struct BackupNode {
  std::string ID, WorkflowID, Type, Label, Config;
  double PositionX = 0, PositionY = 0;
  bool operator==(const BackupNode&) const = default;
};

struct BackupEdge {
  std::string ID, WorkflowID, FromNodeID, ToNodeID, SourcePort;
  std::int64_t SortOrder = 0;
  bool operator==(const BackupEdge&) const = default;
};

struct BackupBWSchedule {
  std::string ID, Name, Days, StartTime, EndTime;
  std::int64_t BandwidthMbps = 0, Enabled = 0, Priority = 0;
  bool operator==(const BackupBWSchedule&) const = default;
};

struct BackupSetting {
  std::string Key, Value;
  bool operator==(const BackupSetting&) const = default;
};

struct BackupEmail {
  std::string SmtpHost;
  std::int64_t SmtpPort = 0;
  std::string FromAddress, FromName, Username, Password, Encryption, Recipients;
  std::int64_t Enabled = 0;
  bool operator==(const BackupEmail&) const = default;
};

struct BackupNotifRule {
  std::string ID;
  std::string PairID;  // empty: the rule is not tied to a pair (written without the key)
  std::int64_t OnSuccess = 0, OnFailure = 0, OnWarning = 0;
  bool operator==(const BackupNotifRule&) const = default;
};

struct BackupData {
  std::string Version;
  std::string ExportedAt;  // RFC 3339 UTC with the fraction's trailing zeros dropped
  std::vector<BackupConnection> Connections;
  std::vector<BackupPair> TransferPairs;
  std::vector<BackupWorkflow> Workflows;
  std::vector<BackupNode> WorkflowNodes;
  std::vector<BackupEdge> WorkflowEdges;
  std::vector<BackupBWSchedule> BandwidthSchedules;
  std::vector<BackupSetting> Settings;
  std::optional<BackupEmail> EmailSettings;  // absent when the installation has none
  std::vector<BackupNotifRule> NotificationRules;
  bool operator==(const BackupData&) const = default;
};

// Indented by two spaces; an empty list is written as null; <, > and & are \u escapes.
base::Result<std::string> Marshal(const BackupData& data);
// Null and absent lists read as empty. Errors: "invalid backup JSON: ..." and
// "missing backup version".
base::Result<BackupData> Unmarshal(std::string_view bytes);

}  // namespace varnel::backup
