/*
 * Runs a real server inside the test process and talks to it over loopback with libcurl.
 * TestServer prepares a config and a migrated database, runs the blocking Start on its own thread
 * and waits for a bound port, which its clients then use. For each request the curl callbacks fill
 * a Reply, whose Set-Cookie values go into the client's jar and return with the next request. A
 * form post takes its CSRF token from that jar, so the form page is fetched before the post.
 */
#include "internal/server/server_testing.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "internal/log/log.hpp"

namespace varnel::server::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  return s.substr(i);
}

// curl delivers a body in pieces, hence the append. Returning a count other than the one received
// makes curl fail the transfer.
size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Gets one header line per call. "Set-Cookie: a=b\r\n" is stored as ("set-cookie", "a=b"); the
// status line "HTTP/1.1 200 OK" and the closing blank line have no colon and are skipped.
size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    static_cast<Reply*>(out)->headers.emplace_back(lower(line.substr(0, colon)),
                                                   trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Keeps unreserved characters and writes other bytes as %XX, so a space becomes %20, not "+". The
// unsigned char keeps bytes above 0x7F positive for isalnum and the two-digit format; buf holds
// three characters and the NUL.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// The first match wins. A missing header and one with an empty value both give "".
std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == lower(std::string(name))) return v;
  return "";
}

std::vector<std::string> Reply::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == lower(std::string(name))) out.push_back(v);
  return out;
}

std::string Reply::setCookie(std::string_view cookie) const {
  // The "=" in the prefix keeps "sid" from matching "sid2=x".
  for (const auto& v : headerValues("set-cookie"))
    if (v.starts_with(std::string(cookie) + "=")) return v;
  return "";
}

std::string urlencode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Even a pair of empty strings adds "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

Reply Client::request(const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init");
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
  // The "host!" prefix makes curl read the rest as an address to bind to, not as an interface
  // name.
  std::string iface = "host!" + sourceIp_;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_INTERFACE, iface.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY curl would wait for a body that a HEAD response does not carry.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // A POST with an empty body still goes through here, so curl sends it as a post of length 0.
  // curl keeps only a pointer to the body, which must live until the perform call ends.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers)
    list = curl_slist_append(list, h.c_str());
  std::string cookies;
  for (const auto& [k, v] : jar_)
    cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
  if (!cookies.empty()) list = curl_slist_append(list, ("Cookie: " + cookies).c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Thrown only after the list and handle are freed. An HTTP error status is not a curl error: a
  // 404 comes back as a Reply, and so does a 303, since redirects are not followed.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  reply.status = static_cast<int>(status);
  remember(reply);
  return reply;
}

void Client::remember(const Reply& reply) {
  for (const auto& v : reply.headerValues("set-cookie")) {
    auto eq = v.find('=');
    auto semi = v.find(';');
    if (eq == std::string::npos) continue;
    std::string name = v.substr(0, eq);
    // For "a=b; Path=/" eq is 1 and semi is 3, so the length is 1 and the value "b". Without a
    // semicolon npos takes the rest.
    std::string value = v.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    if (v.find("Max-Age=0") != std::string::npos || value.empty()) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }
}

Reply Client::postForm(const std::string& target, Fields fields, bool with_csrf) {
  // With no such cookie in the jar, the field is still sent, with an empty value.
  if (with_csrf) fields.emplace_back("csrf_token", cookie("varnel_csrf"));
  return request("POST", target, urlencode(fields),
                 {"Content-Type: application/x-www-form-urlencoded"});
}

std::string Client::cookie(const std::string& name) const {
  auto it = jar_.find(name);
  return it == jar_.end() ? "" : it->second;
}

TestServer::TestServer(const std::function<void(config::Config&)>& tune) {
  // LogCapture sets the same level, so one created before this constructor runs has its level
  // replaced here.
  log::setLevel(log::Level::Disabled);
  config::Config cfg;
  config::setDefaults(cfg);
  cfg.Server.Host = "127.0.0.1";
  cfg.Server.TLS = false;
  cfg.Database.Path = dir_ + "/varnel.db";
  cfg.Transfer.TempDir = dir_ + "/tmp";
  cfg.Logging.Level = "info";
  // Tests sign in often; the rate-limit test sets the real limit again.
  cfg.Security.RateLimitPerMin = 1000;
  // Can override the settings above, but not the port, which is set to 0 below. Client always uses
  // plain http to 127.0.0.1.
  if (tune) tune(cfg);
  auto db = database::Open(cfg.Database.Path);
  if (!db) throw std::runtime_error(db.error().message());
  db_ = *db;
  if (auto st = database::Migrate(db_); !st) throw std::runtime_error(st.error().message());
  // The listener takes a free port itself: a probed one can be taken by a test running in
  // parallel before the bind, and this server's clients would then talk to that one.
  cfg.Server.Port = 0;
  auto s = New(cfg, db_);
  if (!s) throw std::runtime_error(s.error().message());
  server_ = std::move(*s);
  // Start returns only when the server stops, or at once when it cannot listen: the wait
  // ends with the bound port or with that error, and its deadline is only a backstop.
  std::promise<base::Status> started;
  // The future must be taken before the promise moves into the thread's lambda.
  auto ended = started.get_future();
  listener_ = std::thread(
      [this, done = std::move(started)]() mutable { done.set_value(server_->Start()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string why = "not within 60 s";
  while (std::chrono::steady_clock::now() < deadline) {
    if ((port_ = server_->boundPort()) != 0) return;
    // This wait is also the 10 ms pause between two looks at the port.
    if (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) continue;
    auto st = ended.get();
    why = st ? "it stopped" : st.error().message();
    break;
  }
  // A thread left joinable would end the whole test program.
  (void)server_->Shutdown(base::Context::background());
  // The destructor does not run when the constructor throws, so the thread is joined here.
  listener_.join();
  throw std::runtime_error("server did not start listening: " + why);
}

// The order matters: Shutdown lets Start return so the join can end, and the server is destroyed
// before the database it uses is closed. tmp_ is declared first and so destroyed last.
TestServer::~TestServer() {
  if (server_) (void)server_->Shutdown(base::Context::background());
  if (listener_.joinable()) listener_.join();
  server_.reset();
  if (db_) (void)db_->close();
}

// Runs setup once per TestServer; admin_ is set only after success, so a failed attempt can be
// repeated.
void TestServer::createAdmin() {
  if (admin_) return;
  auto c = client();
  c.get("/setup");
  auto r = c.postForm("/setup", {{"username", kAdminUser},
                                 {"password", kAdminPassword},
                                 {"confirm_password", kAdminPassword}});
  if (r.status != 303) throw std::runtime_error("setup failed: " + r.body);
  admin_ = true;
}

Client TestServer::signedIn() {
  createAdmin();
  auto c = client();
  c.get("/login");
  auto r = c.postForm("/login", {{"username", kAdminUser}, {"password", kAdminPassword}});
  // A login counts only with both the redirect and a session cookie in the jar.
  if (r.status != 303 || c.cookie("varnel_session").empty())
    throw std::runtime_error("login failed: " + std::to_string(r.status));
  return c;
}

}  // namespace varnel::server::testing
