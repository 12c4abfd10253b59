// The only place that sees Boost.Beast and Asio: the listener, the connections and the
// wire form of requests and responses.
#include "internal/http/server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "internal/http/client_key.hpp"
#include "internal/http/connection.hpp"
#include "internal/http/hangup.hpp"

namespace varnel::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// An IPv4 client of a dual-stack listener as the IPv4 address it is.
asio::ip::address unmapped(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

}  // namespace

std::string formatPeer(const std::string& ip, unsigned short port) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return fmt::format("{}:{}", ip, port);
  addr = unmapped(addr);
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), port);
  return fmt::format("{}:{}", addr.to_string(), port);
}

namespace {

// Reads a file once to give a clear error (Asio's own for a missing file is vague).
base::Status checkReadable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(base::errnoError(errno, fmt::format("open {}", path)));
  return {};
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  Handler handler;
  std::optional<ssl::context> tlsContext;
  asio::io_context acceptIoc;
  std::optional<tcp::acceptor> acceptor;
  // Read from other threads while the listener starts (a server asked for port 0).
  std::atomic<int> boundPort = 0;

  std::atomic<bool> closing{false};
  base::Context baseCtx = base::Context::background();
  base::CancelFunc cancelAll;
  HangupWatcher hangups;

  struct Conn {
    std::shared_ptr<ConnSlot> slot;
    std::string client;    // clientKey of its address
    bool evicted = false;  // closed to admit another, its thread not yet done
  };

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t nextConn = 1;
  std::map<std::uint64_t, Conn> conns;
  std::size_t evicted = 0;                                    // of conns
  std::map<std::string, std::size_t, std::less<>> perClient;  // open connections by client
  bool serving = false;

  State(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {
    std::tie(baseCtx, cancelAll) = base::withCancel(base::Context::background());
  }

  std::string address() const {
    // An IPv6 host in brackets, as a URL writes it.
    if (options.host.find(':') != std::string::npos && !options.host.starts_with('['))
      return fmt::format("[{}]:{}", options.host, options.port);
    return fmt::format("{}:{}", options.host, options.port);
  }

  base::Status loadTls() {
    VN_TRY_WRAP(checkReadable(options.certFile), "loading TLS certificate");
    VN_TRY_WRAP(checkReadable(options.keyFile), "loading TLS key");
    tlsContext.emplace(ssl::context::tls_server);
    tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1);
    error_code ec;
    tlsContext->use_certificate_chain_file(options.certFile, ec);
    if (ec) return base::failf("loading TLS certificate {}: {}", options.certFile, ec.message());
    tlsContext->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec) return base::failf("loading TLS key {}: {}", options.keyFile, ec.message());
    return {};
  }

  base::Result<tcp::endpoint> resolve() {
    error_code ec;
    std::string host = options.host.empty() ? "0.0.0.0" : options.host;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(options.port));
    tcp::resolver resolver(acceptIoc);
    auto results = resolver.resolve(host, std::to_string(options.port), ec);
    if (ec || results.empty())
      return base::failf("listen tcp {}: lookup {}: {}", address(), host, ec.message());
    return results.begin()->endpoint();
  }

  base::Status listen() {
    if (options.tls) VN_TRY(loadTls());
    auto endpoint = resolve();
    if (!endpoint) return std::unexpected(endpoint.error());
    const std::string step = fmt::format("listen tcp {}", address());
    error_code ec;
    acceptor.emplace(acceptIoc);
    auto fail = [&](const error_code& e) {
      acceptor.reset();
      return std::unexpected(base::errnoError(e.value(), step));
    };
    if (acceptor->open(endpoint->protocol(), ec); ec) return fail(ec);
    // Never SO_REUSEPORT: a second server on the port must fail, not share it.
    if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
    if (endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (acceptor->bind(*endpoint, ec); ec) return fail(ec);
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
    boundPort = acceptor->local_endpoint().port();
    return {};
  }

  base::Status serve() {
    {
      std::lock_guard lock(mu);
      if (closing) return base::fail("http: Server closed", base::ErrorKind::Closed);
      if (!acceptor) return base::fail("http: server is not listening", base::ErrorKind::Invalid);
      serving = true;
    }
    base::Status result = acceptLoop();
    std::lock_guard lock(mu);
    serving = false;
    error_code ignored;
    acceptor->close(ignored);
    cv.notify_all();
    return result;
  }

  base::Status acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = acceptor->accept(ec);
      if (closing) return base::fail("http: Server closed", base::ErrorKind::Closed);
      if (ec) {
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return std::unexpected(base::errnoError(ec.value(), "accept"));
      }
      startConnection(std::move(socket));
    }
  }

  // Under mu.
  std::size_t heldBy(const std::string& client) const {
    auto it = perClient.find(client);
    return it == perClient.end() ? 0 : it->second;
  }

  // Under mu.
  void forget(std::uint64_t id) {
    auto conn = conns.find(id);
    if (conn == conns.end()) return;
    if (conn->second.evicted) --evicted;
    if (auto it = perClient.find(conn->second.client); it != perClient.end() && --it->second == 0)
      perClient.erase(it);
    conns.erase(conn);
  }

  // Which connections give their slots to a new client, lowest first: one waiting for its
  // next request or still sending its header or body (the client sends it again), then an
  // event stream (its page opens it again); none while it is answered.
  static std::optional<int> evictionRank(ConnSlot::Phase phase) {
    switch (phase) {
      case ConnSlot::Phase::Waiting:
      case ConnSlot::Phase::Receiving:
        return 0;
      case ConnSlot::Phase::Streaming:
        return 1;
      case ConnSlot::Phase::Busy:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Under mu, with every slot taken: the connection to close for a new client, marked
  // evicted. Of the lowest rank (evictionRank), the one that has waited longest: a fresh
  // connection is not closed for slow senders that came before it.
  std::shared_ptr<ConnSlot> pickEvicted() {
    Conn* chosen = nullptr;
    int chosenRank = 0;
    base::Clock::time_point chosenSince{};
    for (auto& [id, conn] : conns) {
      if (conn.evicted) continue;
      auto [phase, since] = conn.slot->phaseAt();
      auto rank = evictionRank(phase);
      if (!rank) continue;
      if (chosen && std::pair(*rank, since) >= std::pair(chosenRank, chosenSince)) continue;
      chosen = &conn;
      chosenRank = *rank;
      chosenSince = since;
    }
    if (!chosen) return nullptr;
    chosen->evicted = true;
    ++evicted;
    return chosen->slot;
  }

  // Ends an evicted connection: a stream's request is cancelled, and the socket shut.
  static void evict(ConnSlot& slot) {
    if (slot.phase() == ConnSlot::Phase::Streaming) slot.cancel();
    slot.abort();
  }

  // Under mu: room for one more connection of the client, making it when every slot is
  // taken; false when there is none to be had.
  bool admit(const std::string& client, std::shared_ptr<ConnSlot>& evicting) {
    if (heldBy(client) >= options.maxConnectionsPerAddress) return false;
    if (conns.size() - evicted < options.maxConnections) return true;
    evicting = pickEvicted();
    return evicting != nullptr;
  }

  void startConnection(tcp::socket socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already; the socket closes with it
    std::string client = clientKey(unmapped(remote.address()).to_string());
    std::uint64_t id;
    auto slot = std::make_shared<ConnSlot>();
    std::shared_ptr<ConnSlot> evicting;
    {
      std::lock_guard lock(mu);
      if (!admit(client, evicting)) {
        refuseBusy(socket, tlsContext.has_value());
        return;
      }
      id = nextConn++;
      ++perClient[client];
      conns.emplace(id, Conn{slot, std::move(client)});
    }
    // Outside mu: a cancelled stream's callbacks run here.
    if (evicting) evict(*evicting);
    auto self = shared_from_this();
    tcp protocol = socket.local_endpoint(ec).protocol();
    auto native = socket.release(ec);
    if (ec) {
      std::lock_guard lock(mu);
      forget(id);
      return;
    }
    std::thread([self, slot, id, native, protocol]() {
      ConnectionEnv env{
          self->options, self->handler, self->tlsContext ? &*self->tlsContext : nullptr,
          self->closing, self->baseCtx, self->hangups};
      serveConnection(env, *slot, protocol, native);
      // OpenSSL's per-thread state goes now, not in the exit handlers of a detached thread
      // that a stopped server no longer waits for.
      OPENSSL_thread_stop();
      std::lock_guard lock(self->mu);
      self->forget(id);
      self->cv.notify_all();
    }).detach();
  }

  // Over a connection cap: a short answer without a thread of its own (a TLS client cannot
  // read one before its handshake, so it is only closed).
  static void refuseBusy(tcp::socket& socket, bool tls) {
    const int fd = socket.native_handle();
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    if (!tls) {
      const std::string answer = ownAnswer(503, "503 Service Unavailable", false);
      (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(fd, SHUT_WR);
    error_code ignored;
    socket.close(ignored);
  }

  // Waits until every connection has ended, ctx ends or the time passes; true when none is
  // left.
  bool waitConnections(const base::Context& ctx, base::Clock::time_point until) {
    std::unique_lock lock(mu);
    while (!conns.empty() || serving) {
      if (ctx.done() || base::Clock::now() >= until) return false;
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

  template <typename Fn>
  void forEachConnection(Fn fn) {
    std::vector<std::shared_ptr<ConnSlot>> list;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns)
        list.push_back(c.slot);
    }
    for (auto& c : list)
      fn(*c);
  }

  base::Status shutdown(const base::Context& ctx) {
    closing = true;
    {
      std::lock_guard lock(mu);
      if (acceptor) {
        if (serving) {
          ::shutdown(acceptor->native_handle(), SHUT_RDWR);
        } else {
          error_code ignored;
          acceptor->close(ignored);
        }
      }
    }
    // Idle connections close, and every event stream ends, blocked writes included; a body
    // still arriving has the grace of the request it belongs to.
    forEachConnection([](ConnSlot& c) {
      auto phase = c.phase();
      if (phase == ConnSlot::Phase::Streaming) c.cancel();
      if (phase == ConnSlot::Phase::Waiting || phase == ConnSlot::Phase::Streaming) c.abort();
    });
    if (waitConnections(ctx, base::Clock::now() + options.shutdownGrace)) return {};
    // What is still running is told to stop, and its connection closed under it.
    cancelAll();
    forEachConnection([](ConnSlot& c) { c.abort(); });
    if (waitConnections(ctx, base::Clock::now() + std::chrono::seconds(1))) return {};
    if (ctx.done()) return ctx.err();
    std::lock_guard lock(mu);
    return base::failf("http: shutdown left {} connections running", conns.size());
  }

  void waitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() && !serving; });
  }
};

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::move(options), std::move(handler))) {}

Server::Server(ServerOptions options, const Router& router)
    : Server(
          [&] {
            options.handlerReadsBody = [&router](const Request& r) {
              return router.readsOwnBody(r);
            };
            return std::move(options);
          }(),
          router.handler()) {}

Server::~Server() {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(5));
  (void)state_->shutdown(ctx);
  state_->waitAll();
}

base::Status Server::listen() {
  return state_->listen();
}
base::Status Server::serve() {
  return state_->serve();
}

base::Status Server::listenAndServe() {
  VN_TRY(listen());
  return serve();
}

base::Status Server::shutdown(const base::Context& ctx) {
  return state_->shutdown(ctx);
}
int Server::port() const {
  return state_->boundPort;
}
std::string Server::address() const {
  return state_->address();
}

}  // namespace varnel::http
