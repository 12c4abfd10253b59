#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/varnel/cli.hpp"
#include "internal/config/config.hpp"
#include "internal/database/db.hpp"
#include "internal/log/log.hpp"
#include "internal/log/setup.hpp"
#include "internal/platform/portowner.hpp"
#include "internal/server/server.hpp"

namespace varnel::cli {

namespace {

struct ServeFlags {
  bool dev = false;
  std::string config;
};

// The self-pipe: the signal handler and the listener task each write one byte; the main
// thread waits on the read end. The write end never blocks, so the handler never does.
int wakePipe[2] = {-1, -1};
constexpr char kSignalByte = 's';
constexpr char kListenerByte = 'l';

extern "C" void onSignal(int) {
  int saved = errno;
  char b = kSignalByte;
  (void)!::write(wakePipe[1], &b, 1);
  errno = saved;
}

void wake(char b) {
  (void)!::write(wakePipe[1], &b, 1);
}

// Routes SIGINT and SIGTERM into the pipe while it lives; the old dispositions come back
// when it is released.
class SignalRegistration {
 public:
  SignalRegistration() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  void release() {
    if (released_) return;
    released_ = true;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  ~SignalRegistration() { release(); }

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool released_ = false;
};

// The listener's one result: a queue of capacity one that its task fills and leaves.
struct ListenerResult {
  std::mutex mu;
  std::optional<base::Status> status;
};

base::Status makeWakePipe() {
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) return std::unexpected(base::errnoError(errno, "pipe"));
  ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
  return {};
}

// Blocks until the first byte: a signal or the listener's end.
char waitForWake() {
  for (;;) {
    char b = 0;
    ssize_t n = ::read(wakePipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return kSignalByte;  // a broken pipe cannot happen; stop rather than spin
  }
}

[[noreturn]] void listenerFailed(const base::Error& err, int port) {
  if (isAddrInUse(err)) {
    std::string owner = platform::identifyPortOwner(port);
    if (!owner.empty()) {
      log::fatal()
          .integer("port", port)
          .str("used_by", owner)
          .msg(
              "Port already in use. Stop the other process or change the port in "
              "configs/varnel.toml");
    }
    log::fatal()
        .integer("port", port)
        .msg(
            "Port already in use — is another instance running? Stop it or change the port in "
            "configs/varnel.toml");
  }
  log::fatal().err(err).msg("Server error");
}

base::Status checkPort(int port) {
  if (port >= 1 && port <= 65535) return {};
  return base::failf("invalid server.port {}: must be between 1 and 65535", port);
}

base::Status runServe(const ServeFlags& flags) {
  auto cfg = config::Load(flags.config);
  if (!cfg) {
    fmt::print(stderr, "[VN-1001] Failed to load config: {}\n", cfg.error().message());
    std::fflush(stderr);
    return std::unexpected(cfg.error());
  }
  log::initLogging(*cfg, flags.dev);
  log::info()
      .str("version", config::Version)
      .str("commit", config::Commit)
      .msg("Starting Varnel Handler");

  auto db = database::Open(cfg->Database.Path);
  if (!db) log::fatal().err(db.error()).str("code", "VN-2001").msg("Failed to open database");
  log::info().str("path", cfg->Database.Path).msg("Database connected");
  if (auto st = database::Migrate(*db); !st)
    log::fatal().err(st.error()).str("code", "VN-2002").msg("Failed to run migrations");
  log::info().msg("Database migrations complete");

  auto srv = server::New(*cfg, *db);
  if (!srv) log::fatal().err(srv.error()).str("code", "VN-3001").msg("Failed to create server");
  server::Server& server = **srv;

  // A port beyond 16 bits would be cut to another one, so it is refused like a failed listen.
  if (auto st = checkPort(cfg->Server.Port); !st) log::fatal().err(st.error()).msg("Server error");
  if (auto st = makeWakePipe(); !st) log::fatal().err(st.error()).msg("Server error");
  SignalRegistration signals;

  // The listener task may outlive this function (the process leaves with _Exit), so it
  // holds its result slot itself.
  auto result = std::make_shared<ListenerResult>();
  std::thread([&server, result] {
    auto st = server.Start();
    {
      std::lock_guard lock(result->mu);
      if (!result->status) result->status = std::move(st);
    }
    wake(kListenerByte);
  }).detach();

  if (waitForWake() == kListenerByte) {
    std::lock_guard lock(result->mu);
    const auto& st = *result->status;
    listenerFailed(st ? base::Error("listener stopped") : st.error(), cfg->Server.Port);
  }

  // Signals that come while the shutdown runs land in the pipe and are never read.
  log::info().msg("Shutdown signal received");
  if (auto st = server.Shutdown(base::Context::background()); !st)
    log::error().err(st.error()).msg("Shutdown error");
  log::info().msg("Varnel Handler stopped");

  signals.release();
  (void)(*db)->close();
  std::fflush(nullptr);
  // Tasks started from the web interface are not awaited: leave without running destructors
  // under them.
  std::_Exit(0);
}

}  // namespace

bool isAddrInUse(const base::Error& err) {
  if (err.is(base::ErrorKind::AddrInUse)) return true;
  const std::string& text = err.message();
  return text.find("address already in use") != std::string::npos ||
         text.find("Only one usage") != std::string::npos;
}

void addServeCommand(Command& root) {
  auto flags = std::make_shared<ServeFlags>();
  auto& serve = root.add("serve", "Start the Varnel Handler server",
                         [flags](const Args&) -> base::Status { return runServe(*flags); });
  serve.app().add_flag("--dev", flags->dev, "Enable development mode");
  serve.app().add_option("-c,--config", flags->config, "Path to config file");
}

}  // namespace varnel::cli
