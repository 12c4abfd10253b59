#pragma once

#include <chrono>
#include <cstddef>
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
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxBodyBytes = 64 << 20;
  // Time to read one request once its first byte is due, and to send one piece of a
  // response; an open event stream is not limited by it.
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
};

// One thread per connection with blocking reads and writes, keep-alive, HTTP/1.1 (and 1.0).
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate (when TLS) and binds the listener. A bind error keeps its errno
  // (kind AddrInUse for a taken port).
  base::Status listen();
  // Accepts until shutdown; returns "http: Server closed" (kind Closed) after it.
  base::Status serve();
  base::Status listenAndServe();
  // Closes the listener, cancels every request's context (which ends open event streams),
  // closes idle connections and waits for the requests in progress until ctx ends.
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
