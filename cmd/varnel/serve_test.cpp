// Runs the built executable as a subprocess: start-up failures, the busy-port diagnosis and
// the clean stop on a signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/portowner.hpp"
#include "internal/testing/command.hpp"
#include "internal/testing/loopback.hpp"
#include "internal/testing/peer_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed socket call leaves fd at -1, on which connect fails too, so that case also reads as no
// connection.
bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One `varnel serve` with its own data folder and configuration.
class Serve {
 public:
  // The name prefixes the configuration, database and output files, so several servers can share
  // one folder.
  explicit Serve(const fs::path& dir, std::string name = "a") : dir_(dir), name_(std::move(name)) {}

  // Call this before start() without arguments, which takes its path from config_. The certificate
  // paths name files that are not created here, so tls = true makes the server meet a missing
  // certificate. extra lands after temp_dir, so bare keys in it belong to [transfer].
  void writeConfig(int port, bool tls, const std::string& extra = "",
                   const std::string& host = "127.0.0.1") {
    config_ = dir_ / (name_ + ".toml");
    std::ofstream out(config_);
    out << "[server]\nhost = '" << host << "'\nport = " << port
        << "\ntls = " << (tls ? "true" : "false") << "\ncert_file = '"
        << (dir_ / "missing-cert.pem").string() << "'\nkey_file = '"
        << (dir_ / "missing-key.pem").string() << "'\n[database]\npath = '"
        << (dir_ / (name_ + ".db")).string() << "'\n[logging]\nlevel = 'info'\n[transfer]\n"
        << "temp_dir = '" << (dir_ / "tmp").string() << "'\n"
        << extra;
  }

  // Forks and replaces the child with the executable, its output sent to the files that out() and
  // err() read. It returns at once, so a test must follow with wait() or waitListening() before it
  // checks the result.
  void start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"serve", "--config", config_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
      ::setenv("HOME", dir_.c_str(), 1);
      ::freopen((dir_ / (name_ + ".out")).c_str(), "w", stdout);
      ::freopen((dir_ / (name_ + ".err")).c_str(), "w", stderr);
      ::chdir(dir_.c_str());
      // argv holds pointers into args, which must stay unchanged until execv has read them; the
      // null entry marks the end.
      std::vector<char*> argv{const_cast<char*>(VARNEL_BIN)};
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VARNEL_BIN, argv.data());
      // Reached only when execv failed. _Exit ends the child without running the test program's
      // exit handlers, and 127 differs from the 0 and 1 the tests expect.
      std::_Exit(127);
    }
  }

  // The exit status, or -1 when it has not ended within the wait (generous: a sanitizer build
  // on a loaded machine takes seconds to start).
  int wait(std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // The child is reaped and its number may be reused, so the destructor must no longer
        // signal it.
        pid_ = -1;
        // Death by a signal stays distinct from a normal exit: SIGKILL, signal 9, gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Until the server listens on port; false when it ended first. Another program's listener
  // there is not ours.
  bool waitListening(int port) {
    // 1000 pauses of 20 ms make about 20 s, plus the time the checks take.
    for (int i = 0; i < 1000; ++i) {
      if (varnel::testing::hasEnded(pid_)) return false;
      if (varnel::platform::portOwnerPid(port) == pid_) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Meant for a started server not yet reaped: kill with a pid of -1 addresses every process the
  // caller may signal.
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(dir_ / (name_ + ".out")); }
  std::string err() const { return readFile(dir_ / (name_ + ".err")); }

  // Ends and reaps a server that a failed assertion or an expired wait left running.
  ~Serve() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  fs::path dir_;
  std::string name_;
  fs::path config_;
  pid_t pid_ = -1;
};

class ServeCommand : public ::testing::Test {
 protected:
  varnel::testing::TempDir tmp_{"varnel-serve"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ServeCommand, MissingConfigFileFailsWithVN1001) {
  Serve s(dir_);
  s.start({"serve", "--config", (dir_ / "nope.toml").string()});
  EXPECT_EQ(s.wait(), 1);
  auto err = s.err();
  // starts_with also checks that no log line comes before the coded message.
  EXPECT_TRUE(err.starts_with("[VN-1001] Failed to load config: ")) << err;
  EXPECT_NE(err.find("\nError: "), std::string::npos) << err;
  EXPECT_NE(err.find("Usage:\n  varnel serve [flags]"), std::string::npos) << err;
}

TEST_F(ServeCommand, MissingCertificateIsAServerError) {
  Serve s(dir_);
  s.writeConfig(varnel::testing::freePort(), true);
  s.start();
  EXPECT_EQ(s.wait(), 1);
  auto err = s.err();
  EXPECT_NE(err.find("\"message\":\"Server error\""), std::string::npos) << err;
  EXPECT_NE(err.find("missing-cert.pem"), std::string::npos) << err;
  EXPECT_NE(err.find("\"message\":\"Starting HTTPS server\""), std::string::npos) << err;
}

TEST_F(ServeCommand, PortOutsideTheRangeIsAServerError) {
  // 65536 and 0 lie just outside the range. Cut to 16 bits, 99999 would become 34463 and -5 would
  // become 65531, both usable ports, so the check has to see the full number.
  for (int port : {99999, 65536, -5, 0}) {
    Serve s(dir_, "p" + std::to_string(port));
    s.writeConfig(port, false);
    s.start();
    EXPECT_EQ(s.wait(), 1) << port;
    auto err = s.err();
    EXPECT_NE(err.find("\"message\":\"Server error\""), std::string::npos) << err;
    EXPECT_NE(
        err.find("invalid server.port " + std::to_string(port) + ": must be between 1 and 65535"),
        std::string::npos)
        << err;
    // A port out of range must fail before the start is announced, unlike the missing certificate,
    // where the announcement is expected.
    EXPECT_EQ(err.find("Starting HTTP server"), std::string::npos) << err;
  }
}

// An IPv6 host is written in brackets, so the port stays readable.
TEST_F(ServeCommand, Ipv6AddressIsLoggedInBrackets) {
  if (!fs::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 on this machine";
  int port = varnel::testing::serverPort();
  Serve s(dir_);
  s.writeConfig(port, false, "", "::");
  s.start();
  ASSERT_TRUE(s.waitListening(port)) << s.err();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  auto err = s.err();
  EXPECT_NE(err.find("\"addr\":\"[::]:" + std::to_string(port) + "\""), std::string::npos) << err;
}

TEST_F(ServeCommand, PortHeldByAnotherProgramIsNamed) {
  // The test itself takes the port: sin_port stays 0, so the kernel picks a free one and
  // getsockname reports it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Serve s(dir_);
  s.writeConfig(port, false);
  s.start();
  EXPECT_EQ(s.wait(), 1);
  ::close(fd);
  auto err = s.err();
  EXPECT_NE(err.find("Port already in use. Stop the other process or change the port in "
                     "configs/varnel.toml"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"port\":" + std::to_string(port)), std::string::npos) << err;
  // The holder is this test process, hence getpid().
  EXPECT_NE(err.find(" (PID " + std::to_string(::getpid()) + ")\""), std::string::npos) << err;
}

TEST_F(ServeCommand, SecondInstanceIsNamedAndSigintStopsCleanly) {
  int port = varnel::testing::serverPort();
  Serve first(dir_, "first");
  first.writeConfig(port, false);
  first.start();
  // The first server must hold the port before the second starts, or either could win it.
  ASSERT_TRUE(first.waitListening(port)) << first.err();

  Serve second(dir_, "second");
  second.writeConfig(port, false);
  second.start();
  EXPECT_EQ(second.wait(), 1);
  auto err = second.err();
  EXPECT_NE(err.find("\"used_by\":\"another Varnel Handler instance (PID " +
                     std::to_string(first.pid()) + ")\""),
            std::string::npos)
      << err;

  // A second Ctrl-C during the shutdown does not cut it short.
  first.signal(SIGINT);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.err();
  auto log = first.err();
  auto received = log.find("\"message\":\"Shutdown signal received\"");
  auto stopped = log.find("\"message\":\"Varnel Handler stopped\"");
  EXPECT_NE(received, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  // npos is the largest offset, so a missing stop message would pass this comparison; the two
  // checks above report that case.
  EXPECT_LT(received, stopped);
  // The database is new, so this first start has to create its key.
  EXPECT_NE(log.find("\"message\":\"Generated and stored new encryption key\""), std::string::npos);
  EXPECT_FALSE(canConnect(port));
}

}  // namespace
