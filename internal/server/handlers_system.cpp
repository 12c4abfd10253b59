/*
 * Answers signed-in requests for help fragments, the update status and the export and import of
 * backups. The handlers check the shape of the request, pass the work to the help and backup
 * modules or to the update calls of the environment, and turn the result into a response. Backup
 * failures go through one pair of helpers, which decide the status and keep the error body the
 * same for both routes.
 */
#include "internal/server/handlers_system.hpp"

#include <nlohmann/json.hpp>

#include "internal/backup/backup.hpp"
#include "internal/base/json.hpp"
#include "internal/server/handler_env.hpp"
#include "internal/server/help/help.hpp"
#include "internal/server/json_error.hpp"

namespace varnel::server {

namespace {

constexpr std::size_t kMaxBackupUpload = 52428800;  // 50 MiB

// The backup routes answer a failure as plain text holding {"error": text} and a line end.
void writeBackupError(http::Response& res, int status, std::string_view text) {
  std::string body = base::encodeJson(errorOnly(text));
  body.pop_back();  // writeError adds the line end
  http::writeError(res, status, body);
}

// A refused request (Invalid) is the client's fault; any other failure is ours.
void writeBackupFailure(http::Response& res, const base::Error& e) {
  writeBackupError(res, e.is(base::ErrorKind::Invalid) ? 400 : 500, e.message());
}

void handleHelpAPI(const HandlerEnv&, http::Request& req, http::Response& res) {
  auto fragment = help::Fragment(req.queryValue("page"));
  if (!fragment) {
    http::writeError(res, 404, help::kUnknownPage);
    return;
  }
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*fragment);
}

void answerStatus(http::Response& res, const update::CheckStatus& status) {
  res.headers.set("Content-Type", "application/json");
  res.body = status.json();
}

// Reading and checking differ only in the environment call; both answer in the same JSON form.
void handleUpdateStatus(const HandlerEnv& env, http::Request&, http::Response& res) {
  answerStatus(res, env.updateStatus());
}

void handleUpdateCheck(const HandlerEnv& env, http::Request&, http::Response& res) {
  answerStatus(res, env.checkUpdate());
}

void handleBackupExport(const HandlerEnv& env, http::Request& req, http::Response& res) {
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object
  // and so ends in the 400 below.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  // The type is checked here because value() would throw on a passphrase that is not a string. A
  // missing one becomes empty and is left for ExportBackup to judge.
  if (!body.is_object() || (body.contains("passphrase") && !body["passphrase"].is_string())) {
    writeBackupError(res, 400, "invalid request");
    return;
  }
  std::string passphrase = body.value("passphrase", "");
  auto file = backup::ExportBackup(req.ctx, env.queries, env.credentialKey, passphrase, env.now());
  if (!file) {
    writeBackupFailure(res, file.error());
    return;
  }
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("Content-Disposition", file->contentDisposition());
  // The size has to be read before the bytes are moved into the body.
  res.headers.set("Content-Length", std::to_string(file->bytes.size()));
  res.body = std::move(file->bytes);
}

void handleBackupImport(const HandlerEnv& env, http::Request& req, http::Response& res) {
  const auto& form = req.multipart(kMaxBackupUpload);
  // A body over the limit and one that cannot be read as a multipart form get the same answer.
  // Exactly 52428800 bytes are still accepted.
  if (req.body.size() > kMaxBackupUpload || !form) {
    writeBackupError(res, 400, "file too large (max 50MB)");
    return;
  }
  std::string passphrase = form->values.get("passphrase");
  // Checked before the file, so a request lacking both is told about the passphrase.
  if (passphrase.size() < 8) {
    writeBackupError(res, 400, "passphrase must be at least 8 characters");
    return;
  }
  const http::FilePart* file = form->file("backup_file");
  if (file == nullptr) {
    writeBackupError(res, 400, "no file uploaded");
    return;
  }
  auto counts = backup::ImportBackup(req.ctx, *env.db, env.queries, env.credentialKey, passphrase,
                                     file->data);
  if (!counts) {
    writeBackupFailure(res, counts.error());
    return;
  }
  res.headers.set("Content-Type", "application/json");
  res.body = counts->json();
}

}  // namespace

void addSystemRoutes(const HandlerEnv& env, http::Group& signedIn) {
  // The routes outlive this call, so they share one constant copy of the environment instead of
  // referring to the caller's.
  auto shared = std::make_shared<const HandlerEnv>(env);
  signedIn.get("/api/help", bindEnv<handleHelpAPI>(shared));
  signedIn.get("/api/update/check", bindEnv<handleUpdateStatus>(shared));
  signedIn.post("/api/update/check", bindEnv<handleUpdateCheck>(shared));
  signedIn.post("/api/backup/export", bindEnv<handleBackupExport>(shared));
  // The upload is read only once the session check has passed.
  signedIn.handleWithOwnBody("POST", "/api/backup/import", bindEnv<handleBackupImport>(shared));
}

}  // namespace varnel::server
