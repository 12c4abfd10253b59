#pragma once

// Export and import of the whole configuration, for the two backup handlers. Each returns
// what the handler answers: the file (or counts) on success, else the status and the
// "error" text. The handler writes a Failure as
//   http::writeError(res, f.status, f.json());   // plain text, a JSON object and a line end
// and logs nothing itself (the steps below log their own failures).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"

namespace varnel::backup {

struct Failure {
  int status = 500;
  std::string error;
  // {"error": text} with <, > and & escaped, no line end.
  std::string json() const;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

struct ExportedFile {
  std::string fileName;  // "varnel-backup-2026-03-05.varnel-backup" (server's local date)
  std::string bytes;
  // "attachment; filename=\"...\""
  std::string contentDisposition() const;
};

// Reads every table one after another (no transaction), opens the stored secrets with the
// credential key and seals the document with the passphrase. A passphrase under 8 bytes is
// a 400; a failed read a 500.
Outcome<ExportedFile> ExportBackup(const base::Context& ctx,
                                   const database::queries::Queries& queries,
                                   std::string_view credentialKey, std::string_view passphrase,
                                   base::SysTime now);

// The entry counts of the restored file.
struct ImportCounts {
  std::int64_t connections = 0;
  std::int64_t pairs = 0;
  std::int64_t workflows = 0;
  // {"connections":n,"pairs":n,"success":true,"workflows":n} and a line end.
  std::string json() const;
};

// Opens and reads the file (400 with the reason), then replaces the configuration in one
// transaction (500 and the previous configuration kept on any failure). The job history of
// every pair the file carries survives; the installation's credential key stays in force.
// The handler checks, before calling, the multipart form ("file too large (max 50MB)"),
// CheckPassphrase, the file part ("no file uploaded") and its reading ("failed to read
// file"), in that order.
Outcome<ImportCounts> ImportBackup(const base::Context& ctx, database::Db& db,
                                   const database::queries::Queries& queries,
                                   std::string_view credentialKey, std::string_view passphrase,
                                   std::string_view file);

}  // namespace varnel::backup
