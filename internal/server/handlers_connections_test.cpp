/*
 * Sends requests to the connection handlers and checks the answers, the stored rows, the audit
 * entries and the published events. The ConnectionPages tests run on a fixture whose sftp_ and
 * ftp_ handlers record the endpoints they are asked to test and can be told to fail, so a test can
 * see which secrets reached a handler. Audit entries and events build up until they are read, so
 * their counts cover the earlier requests of a test too. The ConnectionRoutes tests go through a
 * whole server with a signed-in client.
 */
#include "internal/server/handlers_connections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "internal/server/handler_env_testing.hpp"
#include "internal/server/server_testing.hpp"
#include "internal/testing/loopback.hpp"

namespace varnel::server {
namespace {

using testing::contains;
using testing::Fields;
using testing::lacks;

// Tests here count rows, audit entries and events exactly, so they rely on the fixture starting
// with none. addConnection writes its row without an audit entry or an event; what audits_ and
// drainEvents hold came from the requests.
class ConnectionPages : public testing::PagesTest {
 protected:
  // An SFTP connection with every secret stored.
  void addKeyed() {
    // The secrets are given in plain text and end up sealed in the row, as open() shows in the
    // update test. The password is stored beside the key so that tests can tell which of the three
    // is kept or used.
    addConnection({.id = "k",
                   .name = "keyed",
                   .protocol = "sftp",
                   .host = "sftp.example",
                   .port = 22,
                   .basePath = "/srv",
                   .user = "u",
                   .password = "stored-pw",
                   .authMethod = "ssh_key",
                   .sshKey = "stored-key",
                   .sshPassphrase = "stored-phrase"});
  }
};

// Several fields carry an edge case: padding that is trimmed, a port that is not a number and
// becomes 0, "on" where only "1" enables, and a blank auth_method that becomes "password".
TEST_F(ConnectionPages, CreateReadsTheFormAndSealsSecrets) {
  auto a = postForm("/connections/new", {{"name", "  Files  "},
                                         {"protocol", "sftp"},
                                         {"host", " h "},
                                         {"port", "abc"},
                                         {"base_path", " /data "},
                                         {"username", "bob"},
                                         {"password", "s3cret"},
                                         {"domain", ""},
                                         {"notes", " n "},
                                         {"enabled", "on"},
                                         {"auth_method", ""}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/connections");

  auto rows = q().ListConnections(base::Context::background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& c = rows->front();
  EXPECT_EQ(c.Name, "Files");
  EXPECT_EQ(c.Host, "h");
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.BasePath, "/data");
  EXPECT_EQ(c.Notes, "n");
  EXPECT_EQ(c.Enabled, 0);  // only "1" enables
  EXPECT_EQ(c.AuthMethod, "password");
  EXPECT_NE(c.Password, "s3cret");
  EXPECT_EQ(open(c.Password), "s3cret");
  EXPECT_EQ(c.SshKey, "");
  EXPECT_EQ(c.BaseRealPath, "");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(c.ID.size(), 36u);

  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].resource, "connection");
  EXPECT_EQ(audits_[0].resourceId, c.ID);
  EXPECT_EQ(audits_[0].entityName, "Files");
  EXPECT_EQ(audits_[0].action, "create");
  EXPECT_EQ(audits_[0].detail, "Created connection");
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "stats_updated");
  EXPECT_EQ(events[0].Message, "Connection 'Files' created");
  EXPECT_TRUE(events[0].Data.empty());
}

// Saving a local connection records where its base leads, links resolved, and saving it
// again records where it leads then; no other protocol keeps a place.
TEST_F(ConnectionPages, SavingALocalConnectionRecordsWhereItsBaseLeads) {
  namespace fs = std::filesystem;
  // The base is posted both times as the link root/via; first and second are the two folders it
  // leads to in turn.
  const fs::path root = fs::path(dir_) / "bases";
  fs::create_directories(root / "first");
  fs::create_directories(root / "second");
  fs::create_directory_symlink(root / "first", root / "via");
  const Fields form = {{"name", "Drop"},
                       {"protocol", "local"},
                       {"base_path", (root / "via").string()},
                       {"enabled", "1"}};
  ASSERT_EQ(postForm("/connections/new", form).status, 303);
  auto rows = q().ListConnections(base::Context::background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = rows->front().ID;
  // Compared with the canonical path because the test directory itself may lie behind a link, and
  // the stored place has its links resolved.
  EXPECT_EQ(rows->front().BaseRealPath, fs::canonical(root / "first").string());

  // The link is moved while the posted text stays the same, so a changed BaseRealPath can only
  // come from resolving it again on this save.
  fs::remove(root / "via");
  fs::create_directory_symlink(root / "second", root / "via");
  ASSERT_EQ(postForm("/connections/" + id + "/edit", form).status, 303);
  auto saved = q().GetConnection(base::Context::background(), id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->BaseRealPath, fs::canonical(root / "second").string());
}

TEST_F(ConnectionPages, RefusedCreateComesBackWithThePostedValuesButNoSecret) {
  // Takes the name first, so the post below breaks the table's UNIQUE rule on insert. Its texts
  // pass the checks that run before, which means the refusal comes from the database.
  addConnection({.name = "dup"});
  auto a = postForm("/connections/new", {{"name", "dup"},
                                         {"protocol", "smb"},
                                         {"host", "fs<1>"},
                                         {"port", "445"},
                                         {"domain", "CORP"},
                                         {"password", "do-not-echo"},
                                         {"enabled", "1"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(contains(a, "Failed to create connection: UNIQUE constraint failed"));
  EXPECT_TRUE(contains(a, "New Connection"));
  EXPECT_TRUE(contains(a, R"(value="fs&lt;1&gt;")"));
  EXPECT_TRUE(contains(a, R"(name="domain" value="CORP")"));
  EXPECT_TRUE(contains(a, R"(<option value="smb" selected>)"));
  EXPECT_TRUE(lacks(a, "do-not-echo"));
  EXPECT_TRUE(audits_.empty());
}

// Browsers do not send disabled controls, so keeping the other protocols' groups disabled means
// that only the chosen protocol's fields are posted.
TEST_F(ConnectionPages, OnlyTheChosenProtocolsFieldsAreEnabled) {
  addKeyed();
  auto a = get("/connections/k/edit");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(contains(a, "Edit Connection"));
  EXPECT_TRUE(contains(a, R"(data-protocol="sftp">)"));
  for (const char* other : {"local", "smb", "s3", "webdav", "ftp"})
    EXPECT_TRUE(contains(a, std::string("data-protocol=\"") + other + "\" disabled hidden>"));
  EXPECT_TRUE(contains(a, R"(data-auth="ssh_key">)"));
  EXPECT_TRUE(contains(a, R"(data-auth="password" disabled hidden>)"));
  EXPECT_TRUE(contains(a, "A password or secret key is saved"));
  EXPECT_TRUE(contains(a, "An SSH key is saved"));
  EXPECT_TRUE(contains(a, "Leave blank to keep current"));
  // The page may say that a secret is saved but must hold neither its plain text nor its sealed
  // text.
  auto row = stored("k");
  for (const std::string& secret :
       {std::string("stored-pw"), std::string("stored-key"), row.Password, row.SshKey})
    EXPECT_TRUE(lacks(a, secret));

  // A new form has a blank protocol, which connView shows as local, and starts enabled.
  auto fresh = get("/connections/new");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_TRUE(contains(fresh, R"(data-protocol="local">)"));
  EXPECT_TRUE(contains(fresh, R"(name="enabled" value="1" checked)"));
  EXPECT_TRUE(contains(fresh, R"(action="/connections/new")"));

  auto gone = get("/connections/missing/edit");
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.location, "/connections");
}

// Which stored secrets an update keeps, replaces or clears.
TEST_F(ConnectionPages, UpdateSecretMatrix) {
  struct Case {
    const char* name;
    const char* method;
    const char* password;
    const char* key;
    const char* phrase;
    const char* wantPassword;
    const char* wantKey;
    const char* wantPhrase;
  };
  // The password survives each case that leaves it blank, whatever the method. The key and
  // passphrase are decided one by one: with "ssh_key" and only a new phrase posted, the key stays
  // "stored-key" and the phrase becomes "new-phrase". In the last case a posted key is stored
  // although the method is "password", while the old phrase, left blank, is cleared.
  for (const Case& c : std::initializer_list<Case>{
           {"key, all blank", "ssh_key", "", "", "", "stored-pw", "stored-key", "stored-phrase"},
           {"key, new key", "ssh_key", "", "new-key", "", "stored-pw", "new-key", "stored-phrase"},
           {"key, new phrase", "ssh_key", "", "", "new-phrase", "stored-pw", "stored-key",
            "new-phrase"},
           {"password, all blank", "password", "", "", "", "stored-pw", "", ""},
           {"no method given", "", "", "", "", "stored-pw", "", ""},
           {"password, new one", "password", "new-pw", "", "", "new-pw", "", ""},
           {"password with a key posted", "password", "", "posted-key", "", "stored-pw",
            "posted-key", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Lets addKeyed put the three stored secrets back, since the case before may have changed
    // them. In the first round there is no row "k" yet, so this also relies on DeleteConnection
    // succeeding when nothing matches.
    ASSERT_TRUE(q().DeleteConnection(base::Context::background(), "k"));
    addKeyed();
    auto a = postForm("/connections/k/edit", {{"name", "keyed"},
                                              {"protocol", "sftp"},
                                              {"host", "sftp.example"},
                                              {"port", "22"},
                                              {"username", "u"},
                                              {"auth_method", c.method},
                                              {"password", c.password},
                                              {"ssh_key", c.key},
                                              {"ssh_passphrase", c.phrase},
                                              {"enabled", "1"}});
    ASSERT_EQ(a.status, 303) << a.body;
    auto row = stored("k");
    // readConnectionForm turns a blank method into "password", which is also why the "no method
    // given" case clears the key and passphrase.
    EXPECT_EQ(row.AuthMethod, std::string(c.method).empty() ? "password" : c.method);
    EXPECT_EQ(row.Password.empty() ? "" : open(row.Password), c.wantPassword);
    EXPECT_EQ(row.SshKey.empty() ? "" : open(row.SshKey), c.wantKey);
    EXPECT_EQ(row.SshPassphrase.empty() ? "" : open(row.SshPassphrase), c.wantPhrase);
  }
  ASSERT_FALSE(audits_.empty());
  EXPECT_EQ(audits_.back().action, "update");
  EXPECT_EQ(audits_.back().detail, "Updated connection");
  EXPECT_TRUE(drainEvents().empty());  // an update publishes nothing
}

// The handler's lookup finds nothing and it goes on with a blank old row, so the refusal comes
// from UpdateConnection. The page is still the edit form, with the requested id in its action, not
// the form for a new connection.
TEST_F(ConnectionPages, UpdateOfAMissingConnectionComesBackAs422) {
  auto a = postForm("/connections/ghost/edit", {{"name", "x"}, {"protocol", "local"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(contains(a, "Failed to update connection: "));
  EXPECT_TRUE(contains(a, "Edit Connection"));
  EXPECT_TRUE(contains(a, R"(action="/connections/ghost/edit")"));
}

TEST_F(ConnectionPages, DeleteAndList) {
  // The three rows cover the ways a location is written: the path alone for local, host, port and
  // path for "s", and host and path for "w", which has no port. This one also has a name that
  // needs escaping.
  addConnection({.id = "l", .name = "Local <docs>", .basePath = "/srv/docs"});
  addConnection({.id = "s",
                 .name = "Remote",
                 .protocol = "sftp",
                 .host = "h",
                 .port = 2222,
                 .basePath = "/in",
                 .enabled = 0});
  addConnection({.id = "w", .name = "Web", .protocol = "webdav", .host = "dav", .basePath = "/"});
  auto list = get("/connections");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(contains(list, "Local &lt;docs&gt;"));
  EXPECT_TRUE(contains(list, "<td data-label=\"Location\">/srv/docs</td>"));
  EXPECT_TRUE(contains(list, "<td data-label=\"Location\">h:2222:/in</td>"));
  EXPECT_TRUE(contains(list, "<td data-label=\"Location\">dav:/</td>"));
  EXPECT_TRUE(contains(list, R"(title="Disabled")"));
  EXPECT_TRUE(contains(list, R"(data-health="l")"));
  EXPECT_TRUE(lacks(list, R"(data-health="s")"));
  EXPECT_TRUE(contains(list, R"(action="/connections/l/delete")"));

  auto del = postForm("/connections/l/delete", {});
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.location, "/connections");
  EXPECT_FALSE(q().GetConnection(base::Context::background(), "l"));
  ASSERT_EQ(audits_.size(), 1u);
  // remove() does not read the row, so it has no name to give the entry.
  EXPECT_EQ(audits_[0].entityName, "");
  EXPECT_EQ(audits_[0].detail, "Deleted connection");
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "Connection deleted");

  ASSERT_TRUE(q().DeleteConnection(base::Context::background(), "s"));
  ASSERT_TRUE(q().DeleteConnection(base::Context::background(), "w"));
  EXPECT_TRUE(contains(get("/connections"), "No connections configured yet."));
}

TEST_F(ConnectionPages, FormTestAnswerShapes) {
  std::filesystem::create_directories(dir_ + "/there");
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the exact JSON text, or a prefix of the "error" text
  };
  const std::string there = dir_ + "/there";
  // The first five bodies fail in parsing: a port sent as text or with a fraction is refused
  // rather than converted, and so is a number where text belongs. "bogus" gets past that with no
  // port at all, so fields may be left out, and stops at the registry. The last two reach the
  // local handler, which reports the absent folder as an error, where the quick test would first
  // make it.
  for (const Case& c : std::vector<Case>{
           {"not json", 400, R"({"error":"Invalid request body","status":"error"})"},
           {"[1]", 400, R"({"error":"Invalid request body","status":"error"})"},
           {R"({"protocol":"sftp","port":"22"})", 400,
            R"({"error":"Invalid request body","status":"error"})"},
           {R"({"protocol":"sftp","port":22.5})", 400,
            R"({"error":"Invalid request body","status":"error"})"},
           {R"({"protocol":"sftp","host":7})", 400,
            R"({"error":"Invalid request body","status":"error"})"},
           {R"({"protocol":"bogus"})", 400,
            R"({"error":"Unsupported protocol: bogus","status":"error"})"},
           {R"({"protocol":"local","base_path":")" + there + R"(","port":0})", 200,
            R"({"status":"ok"})"},
           {R"({"protocol":"local","base_path":")" + dir_ + R"(/absent"})", 200, "error:"},
       }) {
    SCOPED_TRACE(c.body);
    auto a = postJson("/api/connections/test", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json");
    // The text of this error comes from the local handler, so only its presence is checked.
    if (c.answer == "error:") {
      EXPECT_EQ(a.json()["status"], "error");
      EXPECT_FALSE(a.json()["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(a.body, c.answer + "\n");
    }
  }
  // Six of the eight bodies are refused before a handler runs and publish nothing. The two local
  // tests publish one event each, in the order of the table.
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "connection_tested");
  EXPECT_EQ(events[0].Message, "Connection test successful");
  EXPECT_EQ(std::get<bool>(events[0].Data.at("success")), true);
  EXPECT_TRUE(events[1].Message.starts_with("Connection test failed: "));
  EXPECT_EQ(std::get<bool>(events[1].Data.at("success")), false);
}

// A blank secret in the form test takes the stored one only for the same account.
TEST_F(ConnectionPages, FormTestReusesStoredSecretsOnlyForTheSameAccount) {
  addKeyed();
  struct Case {
    const char* name;
    std::string body;
    const char* wantPass;
    const char* wantKey;
    const char* wantPhrase;
  };
  // The four values that match row "k". Four of the cases below keep three of them and change one,
  // which shows that each of the four counts.
  const std::string same = R"("protocol":"sftp","host":"sftp.example","port":22,"username":"u")";
  // A typed password replaces only the stored password: the key and passphrase are still filled in
  // beside it. "no id" and "unknown id" describe the right account but name no row to take secrets
  // from.
  for (const Case& c : std::vector<Case>{
           {"same account", R"({"id":"k",)" + same + "}", "stored-pw", "stored-key",
            "stored-phrase"},
           {"typed password wins", R"({"id":"k",)" + same + R"(,"password":"typed"})", "typed",
            "stored-key", "stored-phrase"},
           {"other host",
            R"({"id":"k","protocol":"sftp","host":"evil.example","port":22,"username":"u"})", "",
            "", ""},
           {"other port",
            R"({"id":"k","protocol":"sftp","host":"sftp.example","port":2222,"username":"u"})", "",
            "", ""},
           {"other user",
            R"({"id":"k","protocol":"sftp","host":"sftp.example","port":22,"username":"root"})", "",
            "", ""},
           {"other protocol",
            R"({"id":"k","protocol":"ftp","host":"sftp.example","port":22,"username":"u"})", "", "",
            ""},
           {"no id", "{" + same + "}", "", "", ""},
           {"unknown id", R"({"id":"zz",)" + same + "}", "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    // The handlers keep the endpoints they were given, so totals are compared within each round.
    // One more in the sum of both shows that the test ran once; the handler to read it from
    // depends on the case's protocol.
    auto before = sftp_->tested().size() + ftp_->tested().size();
    auto a = postJson("/api/connections/test", c.body);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["status"], "ok");
    auto all = sftp_->tested();
    for (const auto& e : ftp_->tested())
      all.push_back(e);
    ASSERT_EQ(all.size(), before + 1);
    const protocol::Endpoint ep =
        std::string(c.name) == "other protocol" ? ftp_->tested().back() : sftp_->tested().back();
    EXPECT_EQ(ep.Pass, c.wantPass);
    EXPECT_EQ(ep.SSHKey, c.wantKey);
    EXPECT_EQ(ep.SSHPassphrase, c.wantPhrase);
    EXPECT_EQ(ep.AuthMethod, "password");  // as posted: none given
  }
}

// A stored FTP password is for the TLS mode it was stored with: a test by id that asks for
// another mode (above all plain FTP, where it would travel in clear) gets no stored password.
TEST_F(ConnectionPages, FormTestReusesAStoredFtpPasswordOnlyForTheSameTlsMode) {
  addConnection({.id = "f",
                 .name = "ftps",
                 .protocol = "ftp",
                 .host = "ftp.example",
                 .port = 21,
                 .basePath = "/in",
                 .user = "u",
                 .password = "stored-pw",
                 .domain = "explicit"});
  // Only the same mode gets the password. A blank mode does not count as a match either, although
  // it names no other one, so a caller that leaves the mode out has to type the password.
  for (const auto& [domain, want] : std::vector<std::pair<std::string, std::string>>{
           {"explicit", "stored-pw"}, {"", ""}, {"plain", ""}, {"implicit", ""}}) {
    SCOPED_TRACE(domain);
    auto a = postJson("/api/connections/test",
                      R"({"id":"f","protocol":"ftp","host":"ftp.example","port":21,)"
                      R"("username":"u","base_path":"/in","domain":")" +
                          domain + R"("})");
    ASSERT_EQ(a.status, 200);
    ASSERT_FALSE(ftp_->tested().empty());
    EXPECT_EQ(ftp_->tested().back().Domain, domain);
    EXPECT_EQ(ftp_->tested().back().Pass, want);
  }
}

// A line break in a base path would end an FTP command and start another: the forms refuse it
// and nothing is stored or tested.
TEST_F(ConnectionPages, BasePathsWithLineBreaksAreRefused) {
  addConnection({.id = "c", .name = "kept", .protocol = "ftp", .basePath = "/in"});
  const std::string bad = "/in\r\nDELE /victim.txt";
  Fields f = {{"name", "n"}, {"protocol", "ftp"}, {"base_path", bad}, {"domain", "explicit"}};
  // Both ways to save are tried: the first would add a row and the second would change "c", which
  // the single row with its old path rules out below.
  for (const std::string target : {"/connections/new", "/connections/c/edit"}) {
    SCOPED_TRACE(target);
    auto a = postForm(target, f);
    EXPECT_EQ(a.status, 422);
    EXPECT_TRUE(contains(a, "Base path must not contain line breaks"));
  }
  auto rows = q().ListConnections(base::Context::background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().BasePath, "/in");
  EXPECT_EQ(audits_.size(), 0u);

  // The JSON test makes its own call to the check, so it is tried as well, this time with a bare
  // line feed.
  auto before = ftp_->tested().size();
  auto a = postJson("/api/connections/test",
                    R"({"protocol":"ftp","host":"h","port":21,"base_path":"/in\nDELE /x"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, R"({"error":"Base path must not contain line breaks","status":"error"})"
                    "\n");
  EXPECT_EQ(ftp_->tested().size(), before);
}

// The texts a handler sends to its peer (user names, passwords, the SMB domain, the S3
// region) must not end its line early or be cut at a NUL: the forms refuse them, name the
// field as they label it, and nothing is stored or tested.
TEST_F(ConnectionPages, AccountTextsWithLineBreaksOrNulAreRefused) {
  addConnection({.id = "c", .name = "kept", .protocol = "ftp", .basePath = "/in"});
  const std::string lines = "\r\nDELE /victim.txt";
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  struct Case {
    std::string protocol, field, value, message;
  };
  // The messages use the label that goes with the protocol: the username field is "Access Key ID"
  // for s3, and the domain field is "Domain" for smb but "Region" for s3. The values also vary the
  // character, as CR alone, LF alone, the pair and NUL each have to be refused.
  const Case cases[] = {
      {"ftp", "password", "pw" + lines, "Password must not contain line breaks or NUL characters"},
      {"ftp", "password", "pw\nDELE /x", "Password must not contain line breaks or NUL characters"},
      {"ftp", "username", "u" + lines + " x",
       "Username must not contain line breaks or NUL characters"},
      {"sftp", "password", nul, "Password must not contain line breaks or NUL characters"},
      {"sftp", "username", "u\rx", "Username must not contain line breaks or NUL characters"},
      {"smb", "username", "u" + nul, "Username must not contain line breaks or NUL characters"},
      {"smb", "password", "p\nq", "Password must not contain line breaks or NUL characters"},
      {"smb", "domain", "WORK\r\nGROUP", "Domain must not contain line breaks or NUL characters"},
      {"webdav", "username", "u\nAuthorization: x",
       "Username must not contain line breaks or NUL characters"},
      {"webdav", "password", "p\r\nq", "Password must not contain line breaks or NUL characters"},
      {"s3", "username", "AKIA\r\nX-Injected: 1",
       "Access Key ID must not contain line breaks or NUL characters"},
      {"s3", "password", "secret" + nul,
       "Secret Access Key must not contain line breaks or NUL characters"},
      {"s3", "domain", "eu-west-1\r\nX-Injected: 1",
       "Region must not contain line breaks or NUL characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.field);
    Fields f = {{"name", "n"}, {"protocol", c.protocol}, {"host", "h"}, {"base_path", "/in"}};
    f.emplace_back(c.field, c.value);
    for (const std::string target : {"/connections/new", "/connections/c/edit"}) {
      auto a = postForm(target, f);
      EXPECT_EQ(a.status, 422) << target;
      EXPECT_TRUE(contains(a, c.message)) << target;
    }
    nlohmann::json body = {
        {"protocol", c.protocol}, {"host", "h"}, {"port", 21}, {"base_path", "/in"}};
    // dump() writes line breaks and NUL as JSON escapes, so the body parses and the refusal comes
    // from the text check, not from a 400 for bad JSON.
    body[c.field] = c.value;
    auto before = ftp_->tested().size();
    auto a = postJson("/api/connections/test", body.dump());
    EXPECT_EQ(a.status, 422);
    // Built through the same JSON library, whose objects keep their keys sorted, so "error" comes
    // before "status" as in the answer.
    EXPECT_EQ(a.body, nlohmann::json({{"error", c.message}, {"status", "error"}}).dump() + "\n");
    EXPECT_EQ(ftp_->tested().size(), before);
  }
  auto rows = q().ListConnections(base::Context::background());
  ASSERT_TRUE(rows);
  // After 26 refused posts, two for each of the 13 cases, the table still holds the first row
  // alone, under its old name.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Name, "kept");
  EXPECT_EQ(audits_.size(), 0u);

  // The local handler sends nothing of an account.
  auto local = postForm(
      "/connections/new",
      {{"name", "l"}, {"protocol", "local"}, {"base_path", "/srv/l"}, {"username", "x\ny"}});
  EXPECT_EQ(local.status, 303);
}

TEST_F(ConnectionPages, FormTestStampsTestedAtOnlyOnSuccess) {
  addKeyed();
  // Carries no secrets but describes the account of row "k", so the id both fills them in and
  // names the row to stamp.
  const std::string body =
      R"({"id":"k","protocol":"sftp","host":"sftp.example","port":22,"username":"u"})";
  sftp_->failWith("dial tcp: connection refused");
  auto failed = postJson("/api/connections/test", body);
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"error":"dial tcp: connection refused","status":"error"})"
                         "\n");
  EXPECT_EQ(stored("k").TestedAt, "");
  sftp_->failWith("");
  EXPECT_EQ(postJson("/api/connections/test", body).body, "{\"status\":\"ok\"}\n");
  // A date and a time to the second take 10 + 1 + 8 characters.
  EXPECT_EQ(stored("k").TestedAt.size(), 19u);
}

TEST_F(ConnectionPages, QuickTestCreatesAMissingLocalFolder) {
  const std::string folder = dir_ + "/made/here";
  addConnection({.id = "l", .name = "local", .basePath = folder});
  auto a = postJson("/api/connections/l/quicktest", "");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  EXPECT_EQ(j["status"], "ok");
  EXPECT_TRUE(std::regex_match(j["tested_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The parent is checked too: a mode set only on the last folder could leave it with another one.
  for (const auto& made : {folder, dir_ + "/made"})
    EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0750))
        << made;
  EXPECT_EQ(stored("l").TestedAt.size(), 19u);
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "Connection test successful");
  EXPECT_EQ(std::get<std::string>(events[0].Data.at("connection_id")), "l");
}

TEST_F(ConnectionPages, QuickTestAndHealthFailures) {
  // The fixture has no handler for s3, which makes this row one that exists but cannot be tested.
  addConnection({.id = "s3", .name = "bucket", .protocol = "s3", .basePath = "b"});
  addKeyed();
  sftp_->failWith("ssh: handshake failed");
  struct Case {
    const char* method;
    const char* target;
    std::string wantError;
  };
  // A wanted text that ends in ": " is a prefix, as the rest comes from the failed lookup; the
  // others are compared whole. The quick test names the protocol it does not know, and health does
  // not.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/connections/nope/quicktest", "connection not found: "},
           {"GET", "/api/connections/nope/health", "connection not found: "},
           {"POST", "/api/connections/s3/quicktest", "Unknown protocol: s3"},
           {"GET", "/api/connections/s3/health", "Unknown protocol"},
           {"POST", "/api/connections/k/quicktest", "ssh: handshake failed"},
           {"GET", "/api/connections/k/health", "ssh: handshake failed"},
       }) {
    SCOPED_TRACE(c.target);
    auto a = call(c.method, c.target);
    EXPECT_EQ(a.status, 200);
    auto j = a.json();
    EXPECT_EQ(j["status"], "error");
    const std::string error = j["error"];
    if (c.wantError.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.wantError)) << error;
    else
      EXPECT_EQ(error, c.wantError);
  }
  // Neither call publishes a failure; the form test is the one that does.
  EXPECT_TRUE(drainEvents().empty());
  EXPECT_EQ(stored("k").TestedAt, "");

  sftp_->failWith("");
  EXPECT_EQ(get("/api/connections/k/health").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(stored("k").TestedAt, "");  // the probe writes nothing
  EXPECT_EQ(sftp_->tested().back().SSHKey, "stored-key");
}

// Through the whole server: the signed-in group's filters, and the audit row with its user.
TEST(ConnectionRoutes, WiredIntoTheSignedInGroup) {
  testing::TestServer ts;
  auto client = ts.signedIn();
  // Posted with the last argument false, the form is turned away with 403. That only one row
  // exists further down confirms that "x" was not stored.
  auto refused = client.postForm("/connections/new", {{"name", "x"}}, false);
  EXPECT_EQ(refused.status, 403);

  auto made = client.postForm("/connections/new",
                              {{"name", "Here"}, {"protocol", "local"}, {"base_path", ts.dir()}});
  EXPECT_EQ(made.status, 303);
  auto q = database::queries::New(ts.db());
  auto rows = q.ListConnections(base::Context::background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto health = client.get("/api/connections/" + rows->front().ID + "/health");
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  database::queries::ListAuditLogsParams filter;
  filter.Limit = 10;
  auto logs = q.ListAuditLogs(base::Context::background(), filter);
  ASSERT_TRUE(logs);
  // The log may hold entries for other resources too, so the loop picks out the connection's;
  // found makes sure that the checks inside ran at least once.
  bool found = false;
  for (const auto& row : *logs)
    if (row.Resource == "connection") {
      found = true;
      // create passes no user to auditLog, so this name is added on the way from the signed-in
      // request.
      EXPECT_EQ(row.Username, "admin");
      EXPECT_EQ(row.Action, "create");
      EXPECT_EQ(row.EntityName, "Here");
      EXPECT_EQ(row.ResourceID, rows->front().ID);
    }
  EXPECT_TRUE(found);
}

// The list page probes every connection at once. Six connections to one SFTP account on a
// server that accepts and never speaks: each probe answers within its 5 s, although the
// account has only four session slots.
TEST(ConnectionRoutes, HealthProbesOfASilentServerEndInFiveSeconds) {
  // Declared before the server under test, so it is destroyed after it and stays there as long as
  // that server could still be dialling.
  varnel::testing::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  testing::TestServer ts;
  auto client = ts.signedIn();
  // Two more than the four slots, so two probes have to wait. If the wait did not count towards
  // the 5 s, they would end after about 10 s and miss the limit of 7 s below.
  constexpr int kProbes = 6;
  // The six differ only in name, so they share one account. "on" is stored as disabled, and the
  // health call dials all the same.
  for (int i = 0; i < kProbes; ++i)
    ASSERT_EQ(client
                  .postForm("/connections/new", {{"name", "silent " + std::to_string(i)},
                                                 {"protocol", "sftp"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", std::to_string(silent.port())},
                                                 {"base_path", "/"},
                                                 {"username", "u"},
                                                 {"password", "p"},
                                                 {"enabled", "on"}})
                  .status,
              303);
  auto rows = database::queries::New(ts.db()).ListConnections(base::Context::background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kProbes));
  struct Probe {
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  // Sized before the threads start: each one writes to its own element, and the vector must not
  // move meanwhile.
  std::vector<Probe> probes(kProbes);
  {
    // Leaving this block joins the threads, so the results are read only after the last one has
    // ended. Each thread has its own copy of i and of the client.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kProbes; ++i)
      tasks.emplace_back([&, i, c = client] mutable {
        auto began = std::chrono::steady_clock::now();
        probes[i].body = c.get("/api/connections/" + (*rows)[i].ID + "/health").body;
        probes[i].took = std::chrono::steady_clock::now() - began;
      });
  }
  // The whole body is compared, so each probe has to end by its deadline while dialling, not
  // through some other error.
  const std::string want = "{\"error\":\"SSH dial 127.0.0.1:" + std::to_string(silent.port()) +
                           ": context deadline exceeded\",\"status\":\"error\"}\n";
  for (const auto& p : probes) {
    EXPECT_EQ(p.body, want);
    EXPECT_LT(p.took, std::chrono::seconds(7));
  }
}

}  // namespace
}  // namespace varnel::server
