#pragma once

// Our thin HTTP layer over Beast: the listener, one thread per connection, limits and time-outs.
// Nothing above this package sees Beast.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/http/router.hpp"

namespace varnel::http {

struct ServerOptions {
  std::string host = "127.0.0.1";  // "0.0.0.0" or "::" for every interface
  int port = 0;                    // 0 picks a free port (see Server::port)
  bool tls = false;
  std::string certFile;
  std::string keyFile;
  // The request line and header fields together (431 beyond); a chunked trailer likewise.
  std::size_t maxHeaderBytes = 32 << 10;
  // A request body (413 beyond), except on routes whose handler reads the body itself.
  std::size_t maxBodyBytes = 1 << 20;
  // Connections served at once. One more closes a connection to make room: of those waiting
  // for their next request or still sending a header or body, the one that has waited
  // longest, else the event stream open longest; when every one is being answered, the new
  // one is answered 503 and closed.
  std::size_t maxConnections = 512;
  // Of those, what one client (clientKey: an IPv4 address, an IPv6 /64) may hold, so that
  // one client cannot lock the others out; one more from it is answered 503 and closed.
  std::size_t maxConnectionsPerAddress = 64;
  // From the connection's start, or from a kept-alive connection's next byte, to the end of
  // the header block; a header begun but not ended by then is answered 408.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // One read or write that makes no progress for this long ends the connection; it is also
  // how long a kept-alive connection waits for its next request. An open event stream never
  // reads, so only its writes are bounded.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A request body keeps this pace: each window of its reading brings at least the rate times
  // the window in bytes, or ends the body; one that falls behind is answered 408, so that slow
  // senders cannot hold the connection slots. A rate of 0 sets no pace.
  std::size_t minBodyBytesPerSecond = 1024;
  std::chrono::milliseconds bodyPaceWindow = std::chrono::seconds(10);
  // At shutdown, how long requests in progress may still finish once the streams have ended;
  // then their contexts are cancelled and their connections closed.
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(1);
  // True for the requests whose handler reads the body itself (Request::readBody); set from
  // the router by the Router constructor below.
  std::function<bool(const Request&)> handlerReadsBody;
};

// One thread per connection with blocking reads and writes, keep-alive, HTTP/1.1 (and 1.0).
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Serves the router; its routes registered with handleWithOwnBody read their bodies
  // themselves.
  Server(ServerOptions options, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate (when TLS) and binds the listener. A bind error keeps its errno
  // (kind AddrInUse for a taken port).
  base::Status listen();
  // Accepts until shutdown; returns "http: Server closed" (kind Closed) after it.
  base::Status serve();
  base::Status listenAndServe();
  // Closes the listener and the idle connections, ends every open event stream (its context
  // is cancelled and a blocked write broken), then waits for the requests in progress: for
  // options.shutdownGrace, after which their contexts are cancelled and their connections
  // closed, or until ctx ends.
  base::Status shutdown(const base::Context& ctx);

  // The bound port, after listen().
  int port() const;
  // "host:port" as configured.
  std::string address() const;

  struct State;  // the connections' shared state, private to server.cpp

 private:
  std::shared_ptr<State> state_;
};

// "host:port" with IPv6 hosts in brackets and IPv4-mapped IPv6 written as IPv4.
std::string formatPeer(const std::string& ip, unsigned short port);

}  // namespace varnel::http
