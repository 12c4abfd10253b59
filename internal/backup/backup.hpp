#pragma once

// Export and import of the whole configuration, for the two backup handlers. Each returns
// the file (or counts), or an error whose message is the answer's "error" text: a refused
// passphrase, file or entry has the kind Invalid (the handler answers 400), any other failure
// no kind (500). The steps log their own failures; the handler logs nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"

namespace varnel::backup {

struct ExportedFile {
  std::string fileName;  // "varnel-backup-2026-03-05.varnel-backup" (server's local date)
  std::string bytes;
  // "attachment; filename=\"...\""
  std::string contentDisposition() const;
};

// Reads every table one after another (no transaction), opens the stored secrets with the
// credential key and seals the document with the passphrase. A passphrase under 8 bytes is
// refused (Invalid); a failed read fails with its answer text.
base::Result<ExportedFile> ExportBackup(const base::Context& ctx,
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

// Opens and reads the file (refused with the reason), then replaces the configuration in one
// transaction (the previous configuration kept on any failure). The job history of
// every pair the file carries survives; the installation's credential key stays in force.
// The handler checks, before calling, the multipart form ("file too large (max 50MB)"),
// CheckPassphrase, the file part ("no file uploaded") and its reading ("failed to read
// file"), in that order.
base::Result<ImportCounts> ImportBackup(const base::Context& ctx, database::Db& db,
                                        const database::queries::Queries& queries,
                                        std::string_view credentialKey, std::string_view passphrase,
                                        std::string_view file);

}  // namespace varnel::backup
