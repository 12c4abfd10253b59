#pragma once

// Shared fixtures of the job and dashboard tests: a local copy pair between two folders of
// the test server's data folder, job rows in a given state, and a raw loopback socket for
// the requests that stay open (event streams, a resume the client gives up).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/base/random.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/server/server_testing.hpp"

namespace varnel::server::testing {

namespace q = database::queries;
namespace fs = std::filesystem;

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A local connection over the data folder and a copy pair from src/ to dst/ below it.
struct LocalPair {
  std::string connectionID;
  std::string pairID;
  fs::path src;
  fs::path dst;
};

inline LocalPair makeLocalPair(const q::Queries& qs, const std::string& dir,
                               const std::string& name = "Photos") {
  auto ctx = base::Context::background();
  LocalPair p{base::newUUID(), "", fs::path(dir) / "src", fs::path(dir) / "dst"};
  fs::create_directories(p.src);
  fs::create_directories(p.dst);
  auto conn = qs.CreateConnection(ctx, {.ID = p.connectionID,
                                        .Name = "Local",
                                        .Protocol = "local",
                                        .Host = "",
                                        .Port = 0,
                                        .BasePath = dir,
                                        .Username = "",
                                        .Password = "",
                                        .Domain = "",
                                        .Notes = "",
                                        .Enabled = 1,
                                        .AuthMethod = "",
                                        .SshKey = "",
                                        .SshPassphrase = "",
                                        .BaseRealPath = ""});
  if (!conn) throw std::runtime_error(conn.error().message());
  auto pair = qs.CreateTransferPair(ctx, {.ID = base::newUUID(),
                                          .Name = name,
                                          .SrcConnectionID = p.connectionID,
                                          .SrcProtocol = "local",
                                          .SrcPath = p.src.string(),
                                          .DstConnectionID = p.connectionID,
                                          .DstProtocol = "local",
                                          .DstPath = p.dst.string(),
                                          .Mode = "copy",
                                          .Schedule = "",
                                          .Enabled = 1,
                                          .FilterInclude = "",
                                          .FilterExclude = "",
                                          .FilterDateAfter = "",
                                          .FilterDateBefore = ""});
  if (!pair) throw std::runtime_error(pair.error().message());
  p.pairID = pair->ID;
  return p;
}

inline LocalPair makeLocalPair(testing::TestServer& ts, const std::string& name = "Photos") {
  return makeLocalPair(ts.server().queries(), ts.dir(), name);
}

// A job row of the pair left in the given end state (or PENDING), with `files` file rows.
inline std::string makeJob(testing::TestServer& ts, const std::string& pairID,
                           const std::string& state, int files = 0) {
  const auto& qs = ts.server().queries();
  auto ctx = base::Context::background();
  std::string id = base::newUUID();
  auto check = [](base::Status st) {
    if (!st) throw std::runtime_error(st.error().message());
  };
  check(qs.CreateJob(ctx, {.ID = id, .PairID = pairID}));
  for (int i = 0; i < files; ++i)
    check(qs.CreateJobFile(ctx, {.ID = base::newUUID(),
                                 .JobID = id,
                                 .SrcPath = "f" + std::to_string(i),
                                 .DstPath = "f" + std::to_string(i),
                                 .SizeBytes = 1}));
  if (state == "COMPLETED")
    check(qs.UpdateJobCompleted(ctx, {.DoneFiles = {files, true},
                                      .SkippedFiles = {0, true},
                                      .FailedFiles = {0, true},
                                      .DoneBytes = {files, true},
                                      .ID = id}));
  else if (state == "FAILED")
    check(qs.UpdateJobFailed(ctx, {.ErrorMessage = "boom", .ID = id}));
  else if (state == "CANCELLED")
    check(qs.UpdateJobCancelled(ctx, id));
  return id;
}

inline std::string jobState(testing::TestServer& ts, const std::string& id) {
  auto job = ts.server().queries().GetJob(base::Context::background(), id);
  return job ? job->State : "";
}

inline std::string csrfHeader(const testing::Client& c) {
  return "X-CSRF-Token: " + c.cookie("varnel_csrf");
}

// A POST with the CSRF header, as the page scripts send it.
inline testing::Reply post(testing::Client& c, const std::string& target,
                           const std::string& body = "", const std::string& type = "") {
  std::vector<std::string> headers = {csrfHeader(c)};
  if (!type.empty()) headers.push_back("Content-Type: " + type);
  return c.request("POST", target, body, headers);
}

// One raw HTTP/1.1 exchange on a loopback socket that the test reads as it arrives.
class RawConn {
 public:
  // source: the client's own loopback address (every 127.x.y.z answers), to stand for
  // another client.
  explicit RawConn(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    int one = 1;  // the port is picked at connect, as without the bind
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close();
      throw std::runtime_error("bind");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void send(const std::string& text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("send");
  }
  // A request carrying the client's cookies and CSRF header.
  void sendRequest(const testing::Client& c, const std::string& method, const std::string& target) {
    std::string cookies =
        "varnel_session=" + c.cookie("varnel_session") + "; varnel_csrf=" + c.cookie("varnel_csrf");
    send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies + "\r\n" +
         csrfHeader(c) + "\r\nContent-Length: 0\r\n\r\n");
  }
  // Reads until the received text holds needle; false on time-out or end of stream.
  bool readUntil(const std::string& needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (received_.find(needle) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }
  // True when the peer closes the connection before the time-out.
  bool readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (readSome(until)) {
    }
    return eof_;
  }
  const std::string& received() const { return received_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string received_;
};

}  // namespace varnel::server::testing
