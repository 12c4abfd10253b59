#pragma once

// A real server on a free loopback port over plain HTTP, and a small libcurl client with a
// cookie jar, for the protocol-level tests of every handler family.

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/database/db.hpp"
#include "internal/server/server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::server::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  // The Set-Cookie value for the cookie, or "".
  std::string setCookie(std::string_view cookie) const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(int port, std::string source_ip = "127.0.0.1")
      : port_(port), sourceIp_(std::move(source_ip)) {}

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::string>& headers = {});
  Reply get(const std::string& target) { return request("GET", target); }
  // An urlencoded post; the jar's CSRF token goes in the "csrf_token" field unless with_csrf
  // is false.
  Reply postForm(const std::string& target, Fields fields, bool with_csrf = true);

  std::string cookie(const std::string& name) const;
  void setCookie(const std::string& name, const std::string& value) { jar_[name] = value; }
  void dropCookie(const std::string& name) { jar_.erase(name); }

 private:
  void remember(const Reply& reply);
  int port_;
  std::string sourceIp_;
  std::map<std::string, std::string> jar_;
};

std::string urlencode(const Fields& fields);

// Owns a temporary data folder, its migrated database and a running server.
class TestServer {
 public:
  // Lets a test change the configuration before the server is built.
  explicit TestServer(const std::function<void(config::Config&)>& tune = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  Server& server() { return *server_; }
  const std::shared_ptr<database::Db>& db() const { return db_; }
  const std::string& dir() const { return dir_; }
  Client client(std::string source_ip = "127.0.0.1") const { return Client(port_, source_ip); }

  // A client that went through setup and login as admin / Secret123.
  Client signedIn();
  void createAdmin();

 private:
  varnel::testing::TempDir tmp_{"varnel-server"};
  std::string dir_ = tmp_.string();
  int port_ = 0;
  std::shared_ptr<database::Db> db_;
  std::unique_ptr<Server> server_;
  std::thread listener_;
  bool admin_ = false;
};

inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPassword = "Secret123";

}  // namespace varnel::server::testing
