#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/server/handlers_browse.hpp"
#include "internal/server/json_client_testing.hpp"

namespace varnel::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Client;
using testing::parsed;
using testing::postJson;
using testing::TestServer;

// A remote protocol that lists one folder and one file and remembers the endpoints it got.
class ListingHandler : public protocol::Handler {
 public:
  explicit ListingHandler(std::string name) : name_(std::move(name)) {}
  std::vector<protocol::Endpoint> seen() const {
    // The lock covers the copy, so a test can read the list even if a request is being served on
    // another thread.
    std::lock_guard lock(mu_);
    return seen_;
  }
  base::Result<std::vector<protocol::FileInfo>> ReadDir(const base::Context&,
                                                        const protocol::Endpoint& ep,
                                                        const std::string& dir) override {
    std::lock_guard lock(mu_);
    // Recorded before the "missing" check, so a listing that fails leaves its endpoint behind too.
    seen_.push_back(ep);
    if (dir == "missing") return base::fail("no such folder");
    // The last value marks a folder: "sub" should reach the reply and "file.txt" should not.
    return std::vector<protocol::FileInfo>{{"sub", 0, {}, true}, {"file.txt", 3, {}, false}};
  }
  std::string Name() const override { return name_; }
  base::Status Close() override { return {}; }
  base::Status TestConnection(const base::Context&, const protocol::Endpoint&) override {
    // Browsing needs ReadDir alone. The other operations fail, so a route that called one would
    // show up as an error in its reply.
    return no();
  }
  base::Status DeleteFile(const base::Context&, const protocol::Endpoint&,
                          const std::string&) override {
    return no();
  }
  base::Result<protocol::Listing> ListFiles(const base::Context&,
                                            const protocol::Endpoint&) override {
    return no();
  }
  base::Status MkdirAll(const base::Context&, const protocol::Endpoint&,
                        const std::string&) override {
    return no();
  }
  base::Result<protocol::ReaderPtr> ReadFile(const base::Context&, const protocol::Endpoint&,
                                             const std::string&) override {
    return no();
  }
  base::Status WriteFile(const base::Context&, const protocol::Endpoint&, const std::string&,
                         base::Reader&, std::int64_t) override {
    return no();
  }

 private:
  // One helper serves every override, since an unexpected error converts to both the plain status
  // and the result types.
  static std::unexpected<base::Error> no() { return base::fail("not here"); }
  std::string name_;
  // Mutable because seen() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<protocol::Endpoint> seen_;
};

class Browse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ts_ = new TestServer();
    // Requests for sftp and ftp end in the recording handlers, so "h.example" is never contacted.
    // The "local" protocol is not replaced and reads the tree made below.
    ts_->server().registry()->Register(sftp_);
    ts_->server().registry()->Register(ftp_);
    client_ = new Client(ts_->signedIn());
    root_ = ts_->dir() + "/tree";
    for (const char* d : {"data/in/a", "data/in/b", "data/out"})
      fs::create_directories(root_ + "/" + d);
    // The temporary stream closes at the end of the statement, so the file is written before any
    // test runs.
    std::ofstream(root_ + "/data/in/file.txt") << "x";
    // Its base is the "data" folder, so a request path of "in" means root_/data/in.
    addConnection("local1", "local", "", 0, root_ + "/data", "", "");
    addConnection("sftp1", "sftp", "h.example", 22, "/srv", "u", "stored-pw");
    // For ftp the domain field holds the TLS mode. This row lets a test vary the mode while the
    // rest of the account stays the same.
    addConnection("ftps1", "ftp", "h.example", 21, "/srv", "u", "stored-pw", "explicit");
    // A protocol no handler serves; the table's own check would refuse it.
    auto& db = *ts_->db();
    // SQLite skips CHECK constraints while this is on. It is switched off right after the one
    // insert that needs it, so later inserts are checked again.
    ASSERT_TRUE(db.exec(base::Context::background(), "PRAGMA ignore_check_constraints = ON"));
    addConnection("odd", "gopher", "", 0, "/", "", "");
    ASSERT_TRUE(db.exec(base::Context::background(), "PRAGMA ignore_check_constraints = OFF"));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete ts_;
  }

  // Writes the row through the queries, not through an endpoint, which is what makes the odd
  // protocol possible.
  static void addConnection(const std::string& id, const std::string& protocol,
                            const std::string& host, int port, const std::string& base,
                            const std::string& user, const std::string& password,
                            const std::string& domain = "") {
    database::queries::CreateConnectionParams p;
    p.ID = id;
    p.Name = id;
    p.Protocol = protocol;
    p.Host = host;
    p.Port = port;
    p.BasePath = base;
    p.Username = user;
    // Encrypted with the server's own key, or the handler could not decrypt it. A blank password
    // is stored blank, which the handler takes as "none stored".
    p.Password = password.empty() ? "" : *crypto::Encrypt(password, ts_->server().credentialKey());
    p.Domain = domain;
    p.Enabled = 1;
    p.AuthMethod = "password";
    ASSERT_TRUE(ts_->server().queries().CreateConnection(base::Context::background(), p));
  }

  static testing::Reply post(const std::string& target, const json& body) {
    return postJson(*client_, target, body.dump());
  }

  static TestServer* ts_;
  static Client* client_;
  static std::string root_;
  // Shared with the registry, so a test can look at what the server passed to the very same
  // object.
  static inline auto sftp_ = std::make_shared<ListingHandler>("sftp");
  static inline auto ftp_ = std::make_shared<ListingHandler>("ftp");
};
TestServer* Browse::ts_ = nullptr;
Client* Browse::client_ = nullptr;
std::string Browse::root_;

TEST_F(Browse, StoredConnectionListsFoldersByName) {
  auto r = post("/api/browse", {{"connection_id", "local1"}, {"path", "in"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto got = parsed(r);
  EXPECT_EQ(got["status"], "ok");
  EXPECT_EQ(got["current"], root_ + "/data/in");
  // A set, so the test does not depend on the order in which the handler lists folders.
  std::set<std::string> names;
  for (const auto& d : got["dirs"])
    names.insert(d["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));  // the file is left out
  // Without a path the reply names the base path alone, with no trailing slash.
  EXPECT_EQ(parsed(post("/api/browse", {{"connection_id", "local1"}}))["current"], root_ + "/data");
}

TEST_F(Browse, StoredConnectionFailures) {
  // Status 400 marks a body that cannot be used. A lookup or listing that fails is answered with
  // 200, and the error is told in the body.
  struct Case {
    json body;
    int status;
    std::string error;  // a prefix
  } cases[] = {
      {{{"connection_id", 5}}, 400, "Invalid request body"},
      {{{"path", "x"}}, 400, "No connection selected"},
      {{{"connection_id", "nope"}}, 200, "connection not found: "},
      {{{"connection_id", "odd"}}, 200, "Unknown protocol: gopher"},
      {{{"connection_id", "sftp1"}, {"path", "missing"}},
       200,
       "Cannot read directory: no such folder"},
      {{{"connection_id", "local1"}, {"path", "gone"}}, 200, "Cannot read directory: "},
  };
  for (const auto& c : cases) {
    auto r = post("/api/browse", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto got = parsed(r);
    EXPECT_EQ(got["status"], "error") << c.body;
    // Compared by prefix, because some messages go on with details such as the system's own error
    // text.
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.error)) << got;
  }
  auto bad = client_->request("POST", "/api/browse", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(bad.status, 403);  // the CSRF filter refuses it first
}

TEST_F(Browse, DirectReusesStoredPasswordOnlyForTheSameAccount) {
  // Matches the stored row "sftp1" in protocol, host, port and user, and sends no password. This
  // is the one combination that may bring the stored one back.
  json same = {{"protocol", "sftp"}, {"host", "h.example"}, {"port", 22},
               {"username", "u"},    {"base_path", "/srv"}, {"id", "sftp1"}};
  // Each entry changes at most one member of the matching body, so a blank password can be put
  // down to that member.
  struct Case {
    std::string what;
    json change;
    std::string handler, password;
  } cases[] = {
      {"same account", json::object(), "sftp", "stored-pw"},
      {"typed password wins", {{"password", "typed"}}, "sftp", "typed"},
      {"other host", {{"host", "evil.example"}}, "sftp", ""},
      {"other port", {{"port", 2222}}, "sftp", ""},
      {"other user", {{"username", "root"}}, "sftp", ""},
      {"other protocol", {{"protocol", "ftp"}}, "ftp", ""},
      {"unknown id", {{"id", "nope"}}, "sftp", ""},
      {"no id", {{"id", ""}}, "sftp", ""},
  };
  for (const auto& c : cases) {
    json body = same;
    // Members in the change replace those of the same name; the others stay as they were.
    body.update(c.change);
    // The changed protocol is served by the other handler, so that is where its endpoint has to be
    // looked for.
    auto& handler = c.handler == "sftp" ? sftp_ : ftp_;
    // The handlers remember calls from earlier cases and tests, so the count is compared with the
    // one taken just before the request.
    auto before = handler->seen().size();
    auto r = post("/api/browse/direct", body);
    ASSERT_EQ(r.status, 200) << c.what;
    auto got = parsed(r);
    // The listing succeeds even with a blank password because the recording handler never checks
    // it. What matters is the endpoint it saw.
    EXPECT_EQ(got, json::parse(R"({"current":"/srv","dirs":[{"name":"sub"}],"status":"ok"})"))
        << c.what;
    auto seen = handler->seen();
    // Exactly one more call, so the last endpoint belongs to this request.
    ASSERT_EQ(seen.size(), before + 1) << c.what;
    EXPECT_EQ(seen.back().Pass, c.password) << c.what;
  }
  // A password stored for FTP over TLS never goes out for another TLS mode.
  for (const auto& [domain, password] : std::vector<std::pair<std::string, std::string>>{
           {"explicit", "stored-pw"}, {"", ""}, {"plain", ""}, {"implicit", ""}}) {
    // Everything but the domain matches the row "ftps1", so only the request with "explicit" may
    // get the password.
    auto r = post("/api/browse/direct", {{"protocol", "ftp"},
                                         {"host", "h.example"},
                                         {"port", 21},
                                         {"username", "u"},
                                         {"base_path", "/srv"},
                                         {"domain", domain},
                                         {"id", "ftps1"}});
    ASSERT_EQ(r.status, 200) << domain;
    // Calling back() on an empty list is undefined, so the test stops here instead.
    ASSERT_FALSE(ftp_->seen().empty());
    EXPECT_EQ(ftp_->seen().back().Pass, password) << domain;
  }
  auto nested =
      post("/api/browse/direct", {{"protocol", "sftp"}, {"base_path", "/srv"}, {"path", "sub"}});
  // The base "/srv" and the path "sub" are joined with a slash for the reply.
  EXPECT_EQ(parsed(nested)["current"], "/srv/sub");
}

TEST_F(Browse, DirectRefusals) {
  // Bodies are raw text so that one can be something other than JSON, and so that "\r\n" reaches
  // the parser as a JSON escape and becomes a real line break there.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"protocol":"sftp","base_path":"/srv","port":"22"})", 400, "Invalid request"},
      {"nonsense", 400, "Invalid request"},
      {R"({"protocol":"sftp"})", 400, "Base path is required"},
      {R"({"protocol":"gopher","base_path":"/"})", 200, "Unknown protocol"},
      {R"({"protocol":"sftp","base_path":"/srv","path":"missing"})", 200,
       "Cannot read directory: no such folder"},
      // What the handler would send to its peer must not end a line there.
      {R"({"protocol":"ftp","base_path":"/srv","password":"p\r\nDELE /x"})", 422,
       "Password must not contain line breaks or NUL characters"},
      {R"({"protocol":"s3","base_path":"b","domain":"eu\nX-Injected: 1"})", 422,
       "Region must not contain line breaks or NUL characters"},
      {R"({"protocol":"ftp","base_path":"/srv\r\nDELE /x"})", 422,
       "Base path must not contain line breaks"},
  };
  for (const auto& c : cases) {
    auto r = postJson(*client_, "/api/browse/direct", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The whole object is compared, so the message must match in full and nothing else may be in
    // the reply.
    EXPECT_EQ(parsed(r), json({{"status", "error"}, {"error", c.error}})) << c.body;
  }
}

TEST_F(Browse, FilesystemListing) {
  // The doubled slash, the ".." step and the trailing slash must all be gone from the paths in the
  // reply.
  auto r = post("/api/browse/filesystem", {{"path", root_ + "/data//in/../in/"}});
  ASSERT_EQ(r.status, 200);
  auto got = parsed(r);
  // Array order counts in this comparison: "a" has to come before "b". The file in the same folder
  // must not appear.
  EXPECT_EQ(got, json({{"status", "ok"},
                       {"current", root_ + "/data/in"},
                       {"parent", root_ + "/data"},
                       {"can_up", true},
                       {"dirs",
                        {{{"name", "a"}, {"path", root_ + "/data/in/a"}},
                         {{"name", "b"}, {"path", root_ + "/data/in/b"}}}}}));
  // At the top the parent is the folder itself, and that is what turns can_up off.
  auto top = parsed(post("/api/browse/filesystem", {{"path", "/"}}));
  EXPECT_EQ(top["parent"], "/");
  EXPECT_EQ(top["can_up"], false);

  auto missing = post("/api/browse/filesystem", {{"path", root_ + "/nope"}});
  EXPECT_EQ(missing.status, 200);
  // The message names the failed step, the cleaned path and the system's reason.
  EXPECT_EQ(parsed(missing)["error"],
            "Cannot read directory: open " + root_ + "/nope: no such file or directory");
  // A number is not taken as a path, not even converted to text.
  EXPECT_EQ(post("/api/browse/filesystem", {{"path", 1}}).status, 400);
}

TEST_F(Browse, FilesystemShortcutsAndDrives) {
  // HOME belongs to the whole process and the server runs inside it, so changing it here steers
  // the server's lookups. The old value is put back below for the tests that follow.
  const char* saved = std::getenv("HOME");
  std::string home = ts_->dir() + "/home";
  // Made without a Downloads folder at first; the next checks rely on its absence.
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // Without Downloads the home folder itself; with it, Downloads.
  EXPECT_EQ(parsed(post("/api/browse/filesystem", json::object()))["current"], home);
  // "__home__" names the home folder in both states; it is asked again once Downloads exists.
  EXPECT_EQ(parsed(post("/api/browse/filesystem", {{"path", "__home__"}}))["current"], home);
  // From here on an empty path and "__downloads__" lead to this folder, since the server looks for
  // it at each request.
  fs::create_directories(home + "/Downloads");
  EXPECT_EQ(parsed(post("/api/browse/filesystem", {{"path", ""}}))["current"], home + "/Downloads");
  EXPECT_EQ(parsed(post("/api/browse/filesystem", {{"path", "__downloads__"}}))["current"],
            home + "/Downloads");
  EXPECT_EQ(parsed(post("/api/browse/filesystem", {{"path", "__home__"}}))["current"], home);
  if (saved)
    ::setenv("HOME", saved, 1);
  else
    ::unsetenv("HOME");

  auto drives = parsed(post("/api/browse/filesystem", {{"path", "__drives__"}}));
  EXPECT_EQ(drives["current"], "My PC");
  EXPECT_EQ(drives["is_root"], true);
  // The drive list is not a folder, so it has nothing above it to go to.
  EXPECT_FALSE(drives.contains("parent"));
  EXPECT_FALSE(drives.contains("can_up"));
  ASSERT_FALSE(drives["dirs"].empty());
  // The machine's other mounts are unknown to the test, but "/" is always put first.
  EXPECT_EQ(drives["dirs"][0], json({{"name", "/"}, {"path", "/"}}));
}

TEST(Drives, RealMountPointsFromTheTable) {
  // Four entries qualify: two with a source under /dev/ and two shares known by type. The overlay,
  // proc and tmpfs lines match neither test, and "garbage" has too few fields. The doubled
  // backslash puts the text "\040" in the table.
  const char* table =
      "overlay / overlay rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 /mnt/My\\040Disk ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "//nas/share /mnt/share cifs rw 0 0\n"
      "/dev/mapper/vg-data /data xfs rw 0 0\n"
      "garbage\n";
  // Table order is kept, so "/data" comes last. The paths need not exist, since this function does
  // not look at the disk.
  EXPECT_EQ(realMountPoints(table),
            (std::vector<std::string>{"/mnt/My Disk", "/mnt/nfs", "/mnt/share", "/data"}));
  // This reads the real table of the machine the test runs on, so just the first entry can be
  // foretold.
  auto drives = getSystemDrives();
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives.front(), "/");
}

TEST_F(Browse, Mkdir) {
  // None of the three levels exists yet, so the parents have to be made as well.
  std::string deep = root_ + "/made/x/y";
  auto r = post("/api/browse/mkdir", {{"path", deep}});
  EXPECT_EQ(parsed(r), json({{"status", "ok"}}));
  EXPECT_TRUE(fs::is_directory(deep));
  // Asking again for a folder that exists is a success, not an error.
  EXPECT_EQ(parsed(post("/api/browse/mkdir", {{"path", deep}})), json({{"status", "ok"}}));

  // A regular file cannot hold a folder, which makes the creation fail whatever rights the test
  // runs with.
  std::string file = root_ + "/data/in/file.txt";
  auto under = parsed(post("/api/browse/mkdir", {{"path", file + "/sub"}}));
  EXPECT_EQ(under["status"], "error");
  EXPECT_TRUE(under["error"].get<std::string>().starts_with("Cannot create folder: ")) << under;

  // A missing member and an empty path are the same to the handler and get the same message.
  EXPECT_EQ(parsed(post("/api/browse/mkdir", json::object())),
            json({{"status", "error"}, {"error", "Path is required"}}));
  EXPECT_EQ(postJson(*client_, "/api/browse/mkdir", "[").status, 400);
}

TEST_F(Browse, PathsWithANulByteAreRefusedAndNothingIsMadeOrListed) {
  // The length is given because a literal alone would end at the NUL and make an empty string.
  const std::string nul("\0", 1);
  struct Case {
    std::string target;
    json body;
    std::string error;
  };
  // All four endpoints are tried, and the direct one twice, as both its base path and its relative
  // path can carry the byte. The expected message differs because the stored connection route
  // words its refusal in its own way.
  for (const Case& c : std::vector<Case>{
           {"/api/browse/mkdir", {{"path", root_ + "/cut" + nul + "rest"}}, "Invalid request"},
           {"/api/browse/filesystem", {{"path", root_ + "/data" + nul + "x"}}, "Invalid request"},
           {"/api/browse",
            {{"connection_id", "local1"}, {"path", "in" + nul + "x"}},
            "Invalid request body"},
           {"/api/browse/direct",
            {{"protocol", "local"}, {"base_path", root_ + "/data" + nul + "x"}},
            "Invalid request"},
           {"/api/browse/direct",
            {{"protocol", "local"}, {"base_path", root_ + "/data"}, {"path", "in" + nul}},
            "Invalid request"},
       }) {
    // Names the case in any failure, since the checks below are the same for all of them.
    SCOPED_TRACE(c.target + " " + c.body.dump());
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r), json({{"status", "error"}, {"error", c.error}}));
  }
  // "cut" is the folder that would appear if the path were taken up to the NUL.
  EXPECT_FALSE(fs::exists(root_ + "/cut"));
  // Raw bytes that are not UTF-8 make the body unreadable, never a shorter path.
  EXPECT_EQ(postJson(*client_, "/api/browse/mkdir", "{\"path\":\"" + root_ + "/x\xff\"}").status,
            400);
}

TEST_F(Browse, FolderNamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  // On its own the byte 0xE9 is not valid UTF-8, yet Linux allows it in a file name, so a listing
  // has to cope with it.
  fs::create_directories(root_ + "/odd/caf\xe9");
  auto r = post("/api/browse/filesystem", {{"path", root_ + "/odd"}});
  EXPECT_EQ(r.status, 200);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_NE(r.body.find("caf\xef\xbf\xbd"), std::string::npos) << r.body;
  // The raw byte must not get through as well, or the reply would not be valid JSON text.
  EXPECT_EQ(r.body.find("\xe9"), std::string::npos);
}

}  // namespace
}  // namespace varnel::server
