// Failures that need no SMTP server: refused and silent listeners, time-outs, cancellation,
// and the checks made before any connection.
#include "internal/email/send.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace varnel::email {
namespace {

using namespace std::chrono_literals;

// A loopback socket that is bound and maybe listening, but never accepts or answers.
class Silent {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests do not
  // collide on a fixed number. Without listen the port stays reserved but refuses connections;
  // with it the kernel completes connections by itself, up to the backlog.
  explicit Silent(bool listening, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// User name and password are empty, so authentication plays no part in these tests. The numeric
// host avoids a name lookup.
SMTPConfig config(int port, std::string encryption = "none") {
  return SMTPConfig{"127.0.0.1", port, "varnel@example.org", "", "", "", std::move(encryption)};
}

// Supplies a valid recipient, subject and body, so that a test spells out only the configuration
// and time-outs it is about.
base::Status send(const base::Context& ctx, const SMTPConfig& cfg, Timeouts t = {},
                  std::vector<std::string> to = {"ops@example.org"}, std::string subject = "s") {
  return Send(ctx, to, subject, "<p>hi</p>", cfg, t);
}

TEST(Send, ChecksBeforeConnecting) {
  // Port 1 on loopback refuses: reaching the connect would read "dial: ...".
  auto ctx = base::Context::background();
  auto cfg = config(1);
  struct Case {
    const char* name;
    std::vector<std::string> to;
    std::string subject;
    SMTPConfig cfg;
    const char* want;
  };
  // Changes a copy of the base configuration, so each row differs from a valid one in a single
  // field.
  auto with = [&](auto change) {
    SMTPConfig c = cfg;
    change(c);
    return c;
  };
  // The rows cover CR LF, a lone LF and a lone CR, since each must be refused. The bad recipient
  // comes second in its list, which shows that the check goes past the first address.
  const Case cases[] = {
      {"no recipients", {}, "s", cfg, "no recipients specified"},
      {"subject", {"a@x"}, "s\r\nBcc: evil@example.com", cfg, "invalid header value"},
      {"recipient", {"a@x", "b@y\nRCPT TO:<evil@x>"}, "s", cfg, "invalid header value"},
      {"from",
       {"a@x"},
       "s",
       with([](SMTPConfig& c) { c.From = "a@x\r\nRSET"; }),
       "invalid header value"},
      {"from name",
       {"a@x"},
       "s",
       with([](SMTPConfig& c) { c.FromName = "V\rX"; }),
       "invalid header value"},
  };
  for (const auto& c : cases) {
    // Comparing the full message also proves that no connection was tried, since a dial error
    // would have a different text.
    auto st = Send(ctx, c.to, c.subject, "<p>x</p>", c.cfg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(Send, DialFailures) {
  auto ctx = base::Context::background();
  // Stays open for the whole test, which keeps the port from being taken by another process that
  // might answer.
  Silent closed(false);  // bound, not listening: connections are refused
  std::string addr = fmt::format("127.0.0.1:{}", closed.port());
  struct Case {
    const char* encryption;
    std::string want;
  };
  // STARTTLS begins on a plain connection, so its dial error has the same prefix as "none"; only
  // implicit TLS reports "TLS dial".
  const Case cases[] = {
      {"none", fmt::format("dial: dial tcp {}: connect: connection refused", addr)},
      {"starttls", fmt::format("dial: dial tcp {}: connect: connection refused", addr)},
      {"tls", fmt::format("TLS dial: dial tcp {}: connect: connection refused", addr)},
  };
  for (const auto& c : cases) {
    auto st = send(ctx, config(closed.port(), c.encryption));
    ASSERT_FALSE(st) << c.encryption;
    EXPECT_EQ(st.error().message(), c.want);
  }

  // The .invalid top-level domain is reserved and does not resolve. The port does not matter,
  // because the lookup fails before any connection.
  auto cfg = config(25);
  cfg.Host = "no-such-host.invalid";
  auto st = send(ctx, cfg, Timeouts{1s, 1s});
  ASSERT_FALSE(st);
  // Only the start is compared, because the cause after the host name depends on the resolver and
  // on the machine's network.
  EXPECT_TRUE(st.error().message().starts_with("dial: dial tcp: lookup no-such-host.invalid: "))
      << st.error().message();
}

TEST(Send, SilentServerTimesOutAndCancelStopsTheWait) {
  Silent quiet(true);  // the kernel accepts; no greeting ever comes
  struct Case {
    const char* name;
    const char* encryption;
    Timeouts timeouts;
    std::chrono::milliseconds cancelAfter;  // 0: never
    const char* want;
  };
  // Timeouts holds the connect limit first and the I/O limit second. Each row makes the limit
  // under test short, or cancels after 200 ms, and leaves the limit that must not fire long. The
  // prefix of the expected text tells which phase was waiting: "SMTP client" means the dial was
  // over and the greeting was awaited.
  const Case cases[] = {
      {"greeting time-out", "none", {30s, 300ms}, 0ms, "SMTP client: read: i/o timeout"},
      {"greeting cancelled", "starttls", {5s, 30s}, 200ms, "SMTP client: context canceled"},
      // Under implicit TLS the wait is the handshake, bounded by the connect time-out.
      {"handshake time-out", "tls", {300ms, 30s}, 0ms, "TLS dial: tls handshake: i/o timeout"},
      {"handshake cancelled", "tls", {30s, 30s}, 200ms, "TLS dial: context canceled"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    // Joins at the end of each iteration, also when an assertion returns early, so the references
    // its lambda holds to the loop's variables stay valid while it runs.
    std::jthread canceller;
    if (c.cancelAfter > 0ms)
      canceller = std::jthread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancelAfter);
        cancel();
      });
    auto start = std::chrono::steady_clock::now();
    auto st = send(ctx, config(quiet.port(), c.encryption), c.timeouts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Far below the 30 s waits that must not be the ones that fired, so a loaded machine
    // cannot fail it.
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST(Send, ContextDeadlineEndsTheWait) {
  Silent quiet(true);
  // The time-outs keep their defaults, so it is the context's 200 ms that ends the wait. The error
  // must then name the context's deadline and not read "i/o timeout".
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 200ms);
  auto st = send(ctx, config(quiet.port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SMTP client: context deadline exceeded");
  cancel();
}

TEST(Send, ConnectTimeOutAndCancel) {
  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  Silent full(true, 0);
  // These connections take up the accept queue, and they are kept open to the end of the test so
  // that it stays full for both attempts below.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect would hang the test itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the kernel time to finish the handshakes that fit into the queue before the real attempt
  // starts.
  std::this_thread::sleep_for(100ms);
  std::string addr = fmt::format("127.0.0.1:{}", full.port());

  // The connect limit is 300 ms and the I/O limit 30 s, so a quick failure can come only from the
  // connect limit.
  auto st = send(base::Context::background(), config(full.port()), Timeouts{300ms, 30s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("dial: dial tcp {}: i/o timeout", addr));

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Both limits are now 30 s, so only the cancellation after 200 ms can end the connect within the
  // 3 s allowed below.
  st = send(ctx, config(full.port()), Timeouts{30s, 30s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("dial: dial tcp {}: context canceled", addr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int fd : fillers)
    ::close(fd);
}

}  // namespace
}  // namespace varnel::email
