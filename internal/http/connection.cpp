// The wire form of requests and responses over one connection, on Boost.Beast: every read
// and write has a time-out, every limit has a clear answer, and nothing that one request
// does can escape the connection's thread.
#include "internal/http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/base/time_source.hpp"
#include "internal/http/body_pace.hpp"
#include "internal/http/panic.hpp"

namespace varnel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void ConnSlot::attach(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  if (aborted_) ::shutdown(fd_, SHUT_RDWR);
}

void ConnSlot::detach() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void ConnSlot::abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ConnSlot::setPhase(Phase phase, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  const auto now = base::Clock::now();
  if (phase == Phase::Waiting) waitingSince_ = now;
  since_ = phase == Phase::Receiving ? waitingSince_ : now;
  if (phase == Phase::Waiting) {
    cancel_ = {};
  } else if (cancel) {
    cancel_ = std::move(cancel);
  }
}

ConnSlot::Phase ConnSlot::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

ConnSlot::PhaseAt ConnSlot::phaseAt() const {
  std::lock_guard lock(mu_);
  return {phase_, since_};
}

void ConnSlot::cancel() {
  base::CancelFunc c;
  {
    std::lock_guard lock(mu_);
    c = cancel_;
  }
  c();
}

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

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

// The status line and header block: Content-Length when the length is known, else chunked
// on HTTP/1.1 (and the end of the connection ends the body on 1.0).
std::string formatHead(const Response& response, unsigned version,
                       std::optional<std::size_t> length, bool chunked, bool close) {
  std::string head = fmt::format(
      "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, response.status,
      std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status))));
  for (const auto& [name, value] : response.headers.fields()) {
    if (equalsFold(name, "Content-Length") || equalsFold(name, "Transfer-Encoding")) continue;
    if (equalsFold(name, "Connection") && close) continue;
    head.append(name).append(": ").append(headerValue(value)).append("\r\n");
  }
  if (!response.headers.has("Date"))
    head.append("Date: ")
        .append(formatHttpDate(std::chrono::system_clock::to_time_t(base::systemNow())))
        .append("\r\n");
  if (length) {
    head.append(fmt::format("Content-Length: {}\r\n", *length));
  } else if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  }
  if (close) {
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

bool endOfStream(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == ssl::error::stream_truncated;
}

// Lets the client read an answer sent before its request was read to the end: stop sending,
// then discard what it still sends for a moment, so that the close does not reset the
// connection under the answer.
void lingerClose(int fd, const std::atomic<bool>& closing) {
  ::shutdown(fd, SHUT_WR);
  const auto until = base::Clock::now() + std::chrono::seconds(1);
  std::size_t discarded = 0;
  char buf[16384];
  while (!closing && discarded < (1u << 20)) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) return;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    discarded += static_cast<std::size_t>(n);
  }
}

// One connection's stream: blocking from the caller's view, built on async operations run on
// the connection's own io_context so that every read and write has a time-out.
template <typename Stream>
class Wire final : public StreamSink {
 public:
  Wire(const ConnectionEnv& env, ConnSlot& slot, asio::io_context& ioc, Stream& stream,
       beast::tcp_stream& tcp)
      : env_(env), slot_(slot), ioc_(ioc), stream_(stream), tcp_(tcp) {}

  // Runs one async operation to its end or the time-out. A field too long for the parser
  // (it throws) comes back as header_limit; any other exception as a failed read.
  template <typename Start>
  error_code run(std::chrono::milliseconds timeout, Start start, std::size_t* bytes = nullptr) {
    tcp_.expires_after(timeout);
    error_code result = drive(start, bytes);
    tcp_.expires_never();
    return result;
  }

  // Like run, but at the time-out the operation is only cancelled and the connection stays
  // open for an answer; it then ends with beast::error::timeout.
  template <typename Start>
  error_code runThenAnswer(std::chrono::milliseconds timeout, Start start,
                           std::size_t* bytes = nullptr) {
    bool expired = false;
    asio::steady_timer timer(ioc_, timeout);
    timer.async_wait([this, &expired](error_code ec) {
      if (ec) return;  // the operation ended first, or the timer went
      expired = true;
      error_code ignored;
      tcp_.socket().cancel(ignored);
    });
    error_code result = drive(
        [&](auto done) {
          start([&timer, done](error_code ec, std::size_t n) mutable {
            timer.cancel();
            done(ec, n);
          });
        },
        bytes);
    return expired && result == asio::error::operation_aborted ? beast::error::timeout : result;
  }

 private:
  // Runs the operation on the connection's own io_context until nothing is left to run.
  template <typename Start>
  error_code drive(Start start, std::size_t* bytes = nullptr) {
    error_code result = asio::error::would_block;
    std::size_t n = 0;
    start([&](error_code ec, std::size_t k) {
      result = ec;
      n = k;
    });
    ioc_.restart();
    try {
      ioc_.run();
    } catch (const std::length_error&) {
      result = bhttp::error::header_limit;
    } catch (...) {
      result = asio::error::no_memory;
    }
    if (bytes) *bytes = n;
    return result;
  }

 public:
  // Waits for the first byte of the next request.
  error_code readSome(beast::flat_buffer& buffer, std::chrono::milliseconds timeout) {
    std::size_t n = 0;
    auto space = buffer.prepare(std::min<std::size_t>(4096, buffer.max_size() - buffer.size()));
    auto ec = run(
        timeout, [&](auto done) { stream_.async_read_some(space, done); }, &n);
    buffer.commit(n);
    return ec;
  }

  // Reads the body, first asking for it when the client waits to be asked (100-continue),
  // piece by piece: each read may take the idle time, and the body must keep its pace
  // (BodyPace). Either limit ends it with beast::error::timeout, the connection still open
  // for the answer.
  error_code readBody(Parser& parser, beast::flat_buffer& buffer, bool expectContinue) {
    slot_.setPhase(ConnSlot::Phase::Receiving);
    error_code ec = asio::error::broken_pipe;
    if (!expectContinue || sendRaw("HTTP/1.1 100 Continue\r\n\r\n"))
      ec = readBodyAtPace(parser, buffer);
    slot_.setPhase(ConnSlot::Phase::Busy);
    return ec;
  }

  error_code readBodyAtPace(Parser& parser, beast::flat_buffer& buffer) {
    const auto idle = env_.options.idleTimeout;
    BodyPace pace(env_.options.minBodyBytesPerSecond, env_.options.bodyPaceWindow,
                  base::Clock::now());
    while (!parser.is_done()) {
      const auto toWindowEnd =
          std::chrono::ceil<std::chrono::milliseconds>(pace.windowEnd() - base::Clock::now());
      const bool windowFirst = toWindowEnd < idle;
      std::size_t n = 0;
      auto ec = runThenAnswer(
          windowFirst ? toWindowEnd : idle,
          [&](auto done) { bhttp::async_read_some(stream_, buffer, parser, done); }, &n);
      if (ec && !(ec == beast::error::timeout && windowFirst)) return ec;
      if (!pace.arrived(n, base::Clock::now())) return beast::error::timeout;
    }
    return {};
  }

  // StreamSink: a streamed response, chunked on HTTP/1.1.
  base::Status begin(const Response& response) override {
    slot_.setPhase(ConnSlot::Phase::Streaming);
    // A stream that begins once shutdown has ended the others ends at once as well.
    if (env_.closing) {
      if (onBroken) onBroken();
      return base::fail("server is shutting down", base::ErrorKind::Closed);
    }
    std::string head = headText(response, std::nullopt, !chunked || closeAfter);
    return sendRaw(head);
  }
  base::Status send(std::string_view data) override {
    if (!chunked) return sendRaw(data);
    std::string size = fmt::format("{:x}\r\n", data.size());
    return sendBuffers(
        {asio::buffer(size), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)});
  }

  base::Status sendRaw(std::string_view data) {
    return sendBuffers({asio::buffer(data.data(), data.size())});
  }
  base::Status sendBuffers(const std::vector<asio::const_buffer>& bufs) {
    if (broken) return base::fail("connection closed", base::ErrorKind::Closed);
    if (auto ec = writeAll(bufs); ec) {
      broken = true;
      if (onBroken) onBroken();
      return base::failf("write response: {}", ec.message());
    }
    return {};
  }

  std::string headText(const Response& response, std::optional<std::size_t> length,
                       bool close) const {
    return formatHead(response, version, length, chunked, close);
  }

  unsigned version = 11;
  bool chunked = true;
  bool closeAfter = false;  // the connection ends after this response
  bool broken = false;
  base::CancelFunc onBroken;

 private:
  // Each write may take the idle time, however long the whole answer takes.
  error_code writeAll(const std::vector<asio::const_buffer>& bufs) {
    for (asio::const_buffer b : bufs) {
      while (b.size() > 0) {
        std::size_t n = 0;
        auto ec = run(
            env_.options.idleTimeout, [&](auto done) { stream_.async_write_some(b, done); }, &n);
        if (ec) return ec;
        b += n;
      }
    }
    return {};
  }

  const ConnectionEnv& env_;
  ConnSlot& slot_;
  asio::io_context& ioc_;
  Stream& stream_;
  beast::tcp_stream& tcp_;
};

// A body left on the connection until the handler asks for it, with its own limit.
template <typename Stream>
class DeferredBody final : public BodySource {
 public:
  DeferredBody(Wire<Stream>& wire, Parser& parser, beast::flat_buffer& buffer, bool expectContinue,
               bool tls)
      : wire_(wire), parser_(parser), buffer_(buffer), expectContinue_(expectContinue), tls_(tls) {}

  base::Result<std::string> read(std::size_t limit) override {
    if (started_) return base::fail("request body already read", base::ErrorKind::Invalid);
    if (auto length = parser_.content_length(); length && *length > limit) return tooLarge();
    started_ = true;
    parser_.body_limit(limit);
    auto ec = wire_.readBody(parser_, buffer_, expectContinue_);
    if (ec == bhttp::error::body_limit) return tooLarge();
    if (ec == beast::error::timeout) return tooSlow();
    if (ec) return base::failf("reading request body: {}", ec.message());
    complete_ = true;
    return std::move(parser_.get().body());
  }
  // The body was read to its end: the connection can carry another request.
  bool complete() const { return complete_; }
  // The body fell behind and the layer answered 408 itself: the handler's answer goes nowhere.
  bool answered() const { return answered_; }

 private:
  static base::Result<std::string> tooLarge() {
    return base::fail("request body too large", base::ErrorKind::Invalid);
  }
  base::Result<std::string> tooSlow() {
    wire_.closeAfter = true;
    (void)wire_.sendRaw(ownAnswer(408, "408 Request Timeout", tls_));
    wire_.broken = true;
    answered_ = true;
    return base::fail("request body too slow", base::ErrorKind::DeadlineExceeded);
  }
  Wire<Stream>& wire_;
  Parser& parser_;
  beast::flat_buffer& buffer_;
  bool expectContinue_;
  bool tls_;
  bool started_ = false;
  bool complete_ = false;
  bool answered_ = false;
};

// How a connection ended.
enum class End {
  Clean,    // worth a TLS close_notify
  Broken,   // the peer went away, a time-out, a failed write
  Refused,  // an error answer sent before the request was read to its end
};

template <typename Stream>
class Connection {
 public:
  Connection(const ConnectionEnv& env, ConnSlot& slot, asio::io_context& ioc, Stream& stream,
             beast::tcp_stream& tcp, int fd, std::string peer, bool tls)
      : env_(env),
        options_(env.options),
        slot_(slot),
        wire_(env, slot, ioc, stream, tcp),
        stream_(stream),
        // Room for a whole header block; a trailer or a chunk line that does not fit is refused.
        buffer_(env.options.maxHeaderBytes + 4096),
        fd_(fd),
        peer_(std::move(peer)),
        tls_(tls) {}

  End serve() {
    for (bool first = true;; first = false) {
      // A new connection has waited since it was accepted (a TLS handshake counts in).
      if (!first) slot_.setPhase(ConnSlot::Phase::Waiting);
      if (env_.closing) return End::Clean;
      if (!first && buffer_.size() == 0) {
        auto ec = wire_.readSome(buffer_, options_.idleTimeout);
        if (endOfStream(ec)) return End::Clean;
        if (ec) return End::Broken;
      }
      std::optional<End> end = serveOne();
      if (end) return *end;
    }
  }

 private:
  // One request; an End when the connection ends with it.
  std::optional<End> serveOne() {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    parser.body_limit(boost::none);  // decided once the route is known
    auto ec = wire_.runThenAnswer(options_.headerTimeout, [&](auto done) {
      bhttp::async_read_header(stream_, buffer_, parser, done);
    });
    auto [ctx, cancel] = base::withCancel(env_.baseCtx);
    slot_.setPhase(ConnSlot::Phase::Busy, cancel);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return refuse(431, "431 Request Header Fields Too Large");
    if (endOfStream(ec) && buffer_.size() == 0) return End::Clean;
    // A connection that never sent a byte is only closed.
    if (ec == beast::error::timeout && (buffer_.size() > 0 || parser.got_some()))
      return refuse(408, "408 Request Timeout");
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return End::Broken;
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
      return refuse(400, "400 Bad Request");
    if (ec) return End::Broken;

    auto& header = parser.get();
    Request request;
    request.method = std::string(header.method_string());
    if (!request.setTarget(std::string(header.target())) || !request.rawPath.starts_with('/'))
      return refuse(400, "400 Bad Request");
    for (const auto& field : header)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.remoteAddr = peer_;
    request.tls = tls_;
    request.ctx = ctx;

    const bool expectContinue =
        header[bhttp::field::expect] == "100-continue" && header.version() >= 11;
    const bool ownBody =
        !parser.is_done() && options_.handlerReadsBody && options_.handlerReadsBody(request);
    DeferredBody<Stream> deferred(wire_, parser, buffer_, expectContinue, tls_);
    if (ownBody) {
      request.deferBody(&deferred, options_.maxBodyBytes);
    } else if (!parser.is_done()) {
      if (auto length = parser.content_length(); length && *length > options_.maxBodyBytes)
        return refuse(413, "413 Request Entity Too Large");
      parser.body_limit(options_.maxBodyBytes);
      ec = wire_.readBody(parser, buffer_, expectContinue);
      if (ec == asio::error::broken_pipe) return End::Broken;  // asking for the body failed
      if (ec == bhttp::error::body_limit) return refuse(413, "413 Request Entity Too Large");
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return refuse(431, "431 Request Header Fields Too Large");  // the chunked trailer
      if (ec == beast::error::timeout) return refuse(408, "408 Request Timeout");
      if (endOfStream(ec)) return End::Broken;
      if (ec) return refuse(400, "400 Bad Request");
      request.body = std::move(header.body());
    }

    bool keepAlive = header.keep_alive() && !env_.closing;
    Response response;
    wire_.version = header.version();
    wire_.chunked = header.version() >= 11;
    wire_.closeAfter = !keepAlive;
    wire_.broken = false;
    wire_.onBroken = cancel;
    response.attachSink(&wire_);
    const bool handled = runHandler(request, response);
    cancel();
    if (deferred.answered()) return End::Refused;
    if (!handled) return End::Broken;
    if (wire_.broken) return End::Broken;
    // A body the handler left unread cannot be skipped to the next request.
    const bool bodyLeft = ownBody && !deferred.complete();
    if (bodyLeft || equalsFold(response.headers.get("Connection"), "close")) keepAlive = false;
    const End done = bodyLeft ? End::Refused : End::Clean;

    if (response.streaming()) {
      if (!wire_.chunked) return End::Clean;
      keepAlive = keepAlive && !wire_.closeAfter;
      if (!response.body.empty() && !response.flush()) return End::Broken;
      if (!wire_.sendRaw("0\r\n\r\n")) return End::Broken;
      if (!keepAlive) return done;
      return std::nullopt;
    }
    if (!sendResponse(request, response, keepAlive)) return End::Broken;
    if (!keepAlive) return done;
    return std::nullopt;
  }

  // False when the handler failed after its answer had begun: the connection must end.
  bool runHandler(Request& request, Response& response) {
    auto watch = env_.hangups.watch(fd_, wire_.onBroken);
    try {
      env_.handler(request, response);
      return true;
    } catch (const std::exception& e) {
      reportPanic(request, e.what());
    } catch (...) {
      reportPanic(request, "unknown exception");
    }
    if (response.streaming()) return false;
    response.status = 500;
    response.setStaticBody({});
    return true;
  }

  bool sendResponse(const Request& request, Response& response, bool keepAlive) {
    std::string_view body = response.bodyView();
    bool hasBody = bodyAllowed(response.status);
    if (hasBody && !body.empty() && !response.headers.has("Content-Type"))
      response.headers.set("Content-Type", sniffContentType(body));
    std::string head = wire_.headText(
        response, hasBody ? std::optional<std::size_t>(body.size()) : std::nullopt, !keepAlive);
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    if (hasBody && request.method != "HEAD") bufs.push_back(asio::buffer(body.data(), body.size()));
    return static_cast<bool>(wire_.sendBuffers(bufs));
  }

  End refuse(int status, std::string_view text) {
    wire_.closeAfter = true;
    if (!wire_.sendRaw(ownAnswer(status, text, tls_))) return End::Broken;
    return End::Refused;
  }

  const ConnectionEnv& env_;
  const ServerOptions& options_;
  ConnSlot& slot_;
  Wire<Stream> wire_;
  Stream& stream_;
  beast::flat_buffer buffer_;
  int fd_;
  std::string peer_;
  bool tls_;
};

std::string peerOf(tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  return ec ? std::string() : formatPeer(remote.address().to_string(), remote.port());
}

// Serves a plain connection; true when it ended by refusing a request.
bool servePlain(const ConnectionEnv& env, ConnSlot& slot, beast::tcp_stream& tcp,
                asio::io_context& ioc, int fd, const std::string& peer) {
  Connection<beast::tcp_stream> conn(env, slot, ioc, tcp, tcp, fd, peer, false);
  return conn.serve() == End::Refused;
}

bool serveTls(const ConnectionEnv& env, ConnSlot& slot,
              beast::ssl_stream<beast::tcp_stream>& stream, asio::io_context& ioc, int fd,
              const std::string& peer) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  Wire<beast::ssl_stream<beast::tcp_stream>> wire(env, slot, ioc, stream, tcp);
  auto hs = wire.run(env.options.headerTimeout, [&](auto done) {
    stream.async_handshake(ssl::stream_base::server, [done](error_code e) mutable { done(e, 0); });
  });
  if (hs) return false;
  Connection<beast::ssl_stream<beast::tcp_stream>> conn(env, slot, ioc, stream, tcp, fd, peer,
                                                        true);
  End end = conn.serve();
  if (end == End::Clean)
    wire.run(std::chrono::seconds(2), [&](auto done) {
      stream.async_shutdown([done](error_code e) mutable { done(e, 0); });
    });
  return end == End::Refused;
}

void closeSocket(const ConnectionEnv& env, ConnSlot& slot, tcp::socket& socket, bool linger) {
  if (linger) lingerClose(socket.native_handle(), env.closing);
  slot.detach();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void serveSocket(const ConnectionEnv& env, ConnSlot& slot, tcp::socket socket,
                 asio::io_context& ioc) {
  const int fd = socket.native_handle();
  error_code ec;
  const std::string peer = peerOf(socket);
  socket.set_option(tcp::no_delay(true), ec);
  if (!env.tls) {
    beast::tcp_stream tcp(std::move(socket));
    bool linger = servePlain(env, slot, tcp, ioc, fd, peer);
    closeSocket(env, slot, tcp.socket(), linger);
    return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *env.tls);
  bool linger = serveTls(env, slot, stream, ioc, fd, peer);
  closeSocket(env, slot, beast::get_lowest_layer(stream).socket(), linger);
}

}  // namespace

std::string ownAnswer(int status, std::string_view text, bool tls) {
  Response r;
  writeError(r, status, text);
  setSecurityHeaders(r.headers, tls);
  return formatHead(r, 11, r.body.size(), false, true) + r.body;
}

void serveConnection(const ConnectionEnv& env, ConnSlot& slot, tcp protocol,
                     tcp::socket::native_handle_type fd) {
  try {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      slot.detach();
      return;
    }
    slot.attach(fd);
    if (env.closing) slot.abort();
    serveSocket(env, slot, std::move(socket), ioc);
  } catch (...) {
    // Whatever went wrong ends this connection only; the socket closes with its objects.
    slot.detach();
  }
}

}  // namespace varnel::http
