// The only place that sees Boost.Beast and Asio: the listener, the connections and the
// wire form of requests and responses.
#include "internal/http/server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/http/hangup.hpp"
#include "internal/http/panic.hpp"

namespace varnel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string formatPeer(const std::string& ip, unsigned short port) {
  error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return fmt::format("{}:{}", ip, port);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), port);
  return fmt::format("{}:{}", addr.to_string(), port);
}

namespace {

// A line end inside a value would start a header of the writer's choosing.
std::string headerValue(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string sniffContentType(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  std::string_view head = first == std::string_view::npos ? "" : body.substr(first, 14);
  std::string lower;
  for (char c : head)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html"))
    return "text/html; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// Reads a file once to give a clear error (Asio's own for a missing file is vague).
base::Status checkReadable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(base::errnoError(errno, fmt::format("open {}", path)));
  return {};
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  struct Conn {
    std::mutex mu;
    int fd = -1;
    bool idle = true;
    bool closed = false;
    // Breaks any blocking read or write of the connection's thread.
    void abort() {
      std::lock_guard lock(mu);
      if (!closed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  };

  ServerOptions options;
  Handler handler;
  std::optional<ssl::context> tls_context;
  asio::io_context accept_ioc;
  std::optional<tcp::acceptor> acceptor;
  int bound_port = 0;

  std::atomic<bool> closing{false};
  base::Context base_ctx = base::Context::background();
  base::CancelFunc cancel_all;
  HangupWatcher hangups;

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_conn = 1;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  bool serving = false;

  State(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {
    std::tie(base_ctx, cancel_all) = base::withCancel(base::Context::background());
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
    tls_context.emplace(ssl::context::tls_server);
    tls_context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
    error_code ec;
    tls_context->use_certificate_chain_file(options.certFile, ec);
    if (ec) return base::failf("loading TLS certificate {}: {}", options.certFile, ec.message());
    tls_context->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec) return base::failf("loading TLS key {}: {}", options.keyFile, ec.message());
    return {};
  }

  base::Result<tcp::endpoint> resolve() {
    error_code ec;
    std::string host = options.host.empty() ? "0.0.0.0" : options.host;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(options.port));
    tcp::resolver resolver(accept_ioc);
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
    acceptor.emplace(accept_ioc);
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
    bound_port = acceptor->local_endpoint().port();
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

  void startConnection(tcp::socket socket) {
    auto conn = std::make_shared<Conn>();
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_conn++;
      conns.emplace(id, conn);
    }
    auto self = shared_from_this();
    error_code ec;
    tcp protocol = socket.local_endpoint(ec).protocol();
    auto native = socket.release(ec);
    if (ec) {
      std::lock_guard lock(mu);
      conns.erase(id);
      return;
    }
    std::thread([self, conn, id, native, protocol]() {
      self->runConnection(*conn, protocol, native);
      std::lock_guard lock(self->mu);
      self->conns.erase(id);
      self->cv.notify_all();
    }).detach();
  }

  void runConnection(Conn& conn, tcp protocol, tcp::socket::native_handle_type native);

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
    cancel_all();
    abortConnections(/*idle_only=*/true);
    std::unique_lock lock(mu);
    while (!conns.empty() || serving) {
      if (ctx.done()) break;
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (conns.empty() && !serving) return {};
    lock.unlock();
    abortConnections(false);
    return ctx.err();
  }

  void abortConnections(bool idle_only) {
    std::vector<std::shared_ptr<Conn>> list;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns)
        list.push_back(c);
    }
    for (auto& c : list) {
      std::lock_guard lock(c->mu);
      if ((!idle_only || c->idle) && !c->closed && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }

  void waitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() && !serving; });
  }
};

namespace {

// One connection's stream: blocking from the caller's view, built on async operations run on
// the connection's own io_context so that every read and write has a time-out.
template <typename Stream>
class Wire final : public StreamSink {
 public:
  Wire(asio::io_context& ioc, Stream& stream, beast::tcp_stream& tcp)
      : ioc_(ioc), stream_(stream), tcp_(tcp) {}

  template <typename Start>
  error_code run(std::chrono::milliseconds timeout, Start start) {
    error_code result = asio::error::would_block;
    tcp_.expires_after(timeout);
    start([&](error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    tcp_.expires_never();
    return result;
  }

  error_code writeAll(std::chrono::milliseconds timeout, std::vector<asio::const_buffer> bufs) {
    return run(timeout, [&](auto done) { asio::async_write(stream_, bufs, done); });
  }

  // StreamSink: a streamed response, chunked on HTTP/1.1.
  base::Status begin(const Response& response) override {
    std::string head = headText(response, std::nullopt, !chunked_ || close_);
    return sendRaw(head);
  }
  base::Status send(std::string_view data) override {
    if (!chunked_) return sendRaw(data);
    std::string size = fmt::format("{:x}\r\n", data.size());
    return sendBuffers(
        {asio::buffer(size), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)});
  }

  base::Status sendRaw(std::string_view data) {
    return sendBuffers({asio::buffer(data.data(), data.size())});
  }
  base::Status sendBuffers(std::vector<asio::const_buffer> bufs) {
    if (broken_) return base::fail("connection closed", base::ErrorKind::Closed);
    if (auto ec = writeAll(timeout_, std::move(bufs)); ec) {
      broken_ = true;
      if (on_broken_) on_broken_();
      return base::failf("write response: {}", ec.message());
    }
    return {};
  }

  std::string headText(const Response& response, std::optional<std::size_t> length,
                       bool close) const {
    std::string head = fmt::format(
        "HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1, response.status,
        std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status))));
    for (const auto& [name, value] : response.headers.fields()) {
      if (equalsFold(name, "Content-Length") || equalsFold(name, "Transfer-Encoding")) continue;
      if (equalsFold(name, "Connection") && close) continue;
      head.append(name).append(": ").append(headerValue(value)).append("\r\n");
    }
    if (!response.headers.has("Date"))
      head.append("Date: ").append(formatHttpDate(std::time(nullptr))).append("\r\n");
    if (length) {
      head.append(fmt::format("Content-Length: {}\r\n", *length));
    } else if (chunked_) {
      head.append("Transfer-Encoding: chunked\r\n");
    }
    if (close) {
      head.append("Connection: close\r\n");
    } else if (version_ == 10) {
      head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
    return head;
  }

  std::chrono::milliseconds timeout_{};
  unsigned version_ = 11;
  bool chunked_ = true;
  bool close_ = false;  // the connection ends after this response
  bool broken_ = false;
  std::function<void()> on_broken_;

 private:
  asio::io_context& ioc_;
  Stream& stream_;
  beast::tcp_stream& tcp_;
};

template <typename Stream>
bool serveRequests(Server::State& state, Server::State::Conn& conn, Stream& stream,
                   beast::tcp_stream& tcp, asio::io_context& ioc, const std::string& peer,
                   bool tls);

}  // namespace

void Server::State::runConnection(Conn& conn, tcp protocol, tcp::socket::native_handle_type fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(conn.mu);
    conn.fd = fd;
  }
  if (closing) conn.abort();
  std::string peer;
  if (auto remote = socket.remote_endpoint(ec); !ec)
    peer = formatPeer(remote.address().to_string(), remote.port());
  socket.set_option(tcp::no_delay(true), ec);

  auto finish = [&](beast::tcp_stream& tcp) {
    std::lock_guard lock(conn.mu);
    conn.closed = true;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp.socket().close(ec);
  };
  if (!tls_context) {
    beast::tcp_stream stream(std::move(socket));
    serveRequests(*this, conn, stream, stream, ioc, peer, false);
    finish(stream);
    return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_context);
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  Wire<decltype(stream)> wire(ioc, stream, tcp);
  auto hs = wire.run(options.ioTimeout, [&](auto done) {
    stream.async_handshake(ssl::stream_base::server, [done](error_code e) mutable { done(e, 0); });
  });
  if (!hs && serveRequests(*this, conn, stream, tcp, ioc, peer, true)) {
    wire.run(std::chrono::seconds(2), [&](auto done) {
      stream.async_shutdown([done](error_code e) mutable { done(e, 0); });
    });
  }
  finish(tcp);
}

namespace {

// Serves requests until the connection ends; true when it ended cleanly (worth a TLS
// close_notify).
template <typename Stream>
bool serveRequests(Server::State& state, Server::State::Conn& conn, Stream& stream,
                   beast::tcp_stream& tcp, asio::io_context& ioc, const std::string& peer,
                   bool tls) {
  const auto& options = state.options;
  Wire<Stream> wire(ioc, stream, tcp);
  wire.timeout_ = options.ioTimeout;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(conn.mu);
      conn.idle = true;
    }
    if (state.closing) return true;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser.body_limit(options.maxBodyBytes);
    auto ec = wire.run(first ? options.ioTimeout : options.idleTimeout,
                       [&](auto done) { bhttp::async_read_header(stream, buffer, parser, done); });
    first = false;
    {
      std::lock_guard lock(conn.mu);
      conn.idle = false;
    }
    auto answer = [&](int status, std::string_view text) {
      Response r;
      writeError(r, status, text);
      wire.version_ = 11;
      std::string head = wire.headText(r, r.body.size(), true);
      (void)wire.sendBuffers({asio::buffer(head), asio::buffer(r.body)});
      return false;
    };
    if (ec == bhttp::error::header_limit) return answer(431, "431 Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return answer(413, "413 Request Entity Too Large");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return true;
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
      return answer(400, "400 Bad Request");
    if (ec) return false;

    auto& header = parser.get();
    if (header[bhttp::field::expect] == "100-continue" && header.version() >= 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!wire.sendRaw(cont)) return false;
    }
    if (!parser.is_done())
      ec = wire.run(options.ioTimeout,
                    [&](auto done) { bhttp::async_read(stream, buffer, parser, done); });
    if (ec == bhttp::error::body_limit) return answer(413, "413 Request Entity Too Large");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return true;
    if (ec) return answer(400, "400 Bad Request");

    auto message = parser.release();
    Request request;
    request.method = std::string(message.method_string());
    if (!request.setTarget(std::string(message.target())) || !request.rawPath.starts_with('/'))
      return answer(400, "400 Bad Request");
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.remoteAddr = peer;
    request.tls = tls;
    auto [ctx, cancel] = base::withCancel(state.base_ctx);
    request.ctx = ctx;
    bool keep_alive = message.keep_alive() && !state.closing;

    Response response;
    wire.version_ = message.version();
    wire.chunked_ = message.version() >= 11;
    wire.close_ = !keep_alive;
    wire.broken_ = false;
    wire.on_broken_ = cancel;
    response.attachSink(&wire);
    {
      auto watch = state.hangups.watch(conn.fd, cancel);
      try {
        state.handler(request, response);
      } catch (const std::exception& e) {
        reportPanic(request, e.what());
        if (response.streaming()) return false;
        response.status = 500;
        response.setStaticBody({});
      } catch (...) {
        reportPanic(request, "unknown exception");
        if (response.streaming()) return false;
        response.status = 500;
        response.setStaticBody({});
      }
    }
    cancel();
    if (wire.broken_) return false;
    if (equalsFold(response.headers.get("Connection"), "close")) keep_alive = false;

    if (response.streaming()) {
      if (!wire.chunked_) return true;
      keep_alive = keep_alive && !wire.close_;
      if (!response.body.empty() && !response.flush()) return false;
      if (!wire.sendRaw("0\r\n\r\n")) return false;
      if (!keep_alive) return true;
      continue;
    }
    std::string_view body = response.bodyView();
    bool has_body = bodyAllowed(response.status);
    if (has_body && !body.empty() && !response.headers.has("Content-Type"))
      response.headers.set("Content-Type", sniffContentType(body));
    std::string head = wire.headText(
        response, has_body ? std::optional<std::size_t>(body.size()) : std::nullopt, !keep_alive);
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    if (has_body && request.method != "HEAD")
      bufs.push_back(asio::buffer(body.data(), body.size()));
    if (!wire.sendBuffers(std::move(bufs))) return false;
    if (!keep_alive) return true;
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::move(options), std::move(handler))) {}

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
  return state_->bound_port;
}
std::string Server::address() const {
  return state_->address();
}

}  // namespace varnel::http
