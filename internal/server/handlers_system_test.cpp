/*
 * Tests help, update status and backup over HTTP, with a new server and signed-in client for each
 * case. The backup case feeds an exported file back into the import, then breaks the schema to see
 * a server-side failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/middleware/csrf.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server {
namespace {

using testing::Client;
using testing::TestServer;

// The server is an ordinary member, so a case may damage its database without affecting others. It
// is declared before the client and is therefore destroyed after it.
class System : public ::testing::Test {
 protected:
  void SetUp() override { client_ = std::make_unique<Client>(ts_.signedIn()); }
  // Requests sent through request() need the token in a header; its value is the one the server
  // put into the cookie.
  std::vector<std::string> csrf() {
    return {"X-CSRF-Token: " + client_->cookie(middleware::kCSRFCookie)};
  }
  TestServer ts_;
  std::unique_ptr<Client> client_;
};

TEST_F(System, HelpFragmentsAndUnknownPages) {
  auto dash = client_->get("/api/help");
  EXPECT_EQ(dash.status, 200);
  EXPECT_EQ(dash.header("Content-Type"), "text/html; charset=utf-8");
  // Without a page parameter the answer is the dashboard's help.
  EXPECT_EQ(client_->get("/api/help?page=dashboard").body, dash.body);
  auto unknown = client_->get("/api/help?page=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown page\n");
}

TEST_F(System, UpdateStatusAnswersJson) {
  auto r = client_->get("/api/update/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["current_version"], "1.2.0");
  EXPECT_EQ(j["update_available"], false);
}

TEST_F(System, BackupExportThenImport) {
  auto bad = client_->request("POST", "/api/backup/export", "not json", csrf());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid request\"}\n");
  auto shortPass =
      client_->request("POST", "/api/backup/export", R"({"passphrase":"short"})", csrf());
  EXPECT_EQ(shortPass.status, 400);
  EXPECT_EQ(shortPass.body, "{\"error\":\"passphrase must be at least 8 characters\"}\n");

  auto file =
      client_->request("POST", "/api/backup/export", R"({"passphrase":"Correct horse"})", csrf());
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(
      file.header("Content-Disposition").starts_with("attachment; filename=\"varnel-backup-"));

  // Builds the multipart body by hand. Each part starts with "--XyZ" and the closing line is
  // "--XyZ--"; a null data pointer leaves the file part out.
  auto upload = [&](const std::string& passphrase, const std::string* data) {
    std::string b = "--XyZ\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\n" +
                    passphrase + "\r\n";
    if (data)
      b += "--XyZ\r\nContent-Disposition: form-data; name=\"backup_file\"; "
           "filename=\"b.varnel-backup\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           *data + "\r\n";
    b += "--XyZ--\r\n";
    auto headers = csrf();
    headers.push_back("Content-Type: multipart/form-data; boundary=XyZ");
    return client_->request("POST", "/api/backup/import", b, headers);
  };
  // The passphrase is long enough, so only the absent file can be the reason.
  EXPECT_EQ(upload("Correct horse", nullptr).body, "{\"error\":\"no file uploaded\"}\n");
  EXPECT_EQ(upload("short", &file.body).body,
            "{\"error\":\"passphrase must be at least 8 characters\"}\n");
  // Long enough but not the one used for the export: this counts as the client's mistake, hence
  // 400 and not 500.
  auto wrong = upload("Wrong horse", &file.body);
  EXPECT_EQ(wrong.status, 400);
  auto ok = upload("Correct horse", &file.body);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The counts are zero because nothing was created before the export.
  EXPECT_EQ(ok.body, "{\"connections\":0,\"pairs\":0,\"success\":true,\"workflows\":0}\n");

  // A failed step is ours: 500 with the step's text, the same shape.
  ASSERT_TRUE(ts_.db()->exec(base::Context::background(), "DROP TABLE notification_rules"));
  // The file and passphrase have just worked, so the dropped table is the only cause of the
  // failure.
  auto broken = upload("Correct horse", &file.body);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\":\"failed to clear notification rules\"}\n");
}

}  // namespace
}  // namespace varnel::server
