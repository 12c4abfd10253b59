#pragma once

// Private to the HTTP library: one connection's life, from the first byte to the close.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/http/hangup.hpp"
#include "internal/http/router.hpp"
#include "internal/http/server.hpp"

namespace varnel::http {

// What the server knows of one connection, so that shutdown can reach it.
class ConnSlot {
 public:
  enum class Phase {
    Waiting,    // for a request's header (nothing in progress)
    Receiving,  // a request's body, before or while its handler reads it
    Busy,       // a request in progress
    Streaming,  // a streamed answer (an event stream) in progress
  };

  // An abort() that came before the socket was attached takes effect here.
  void attach(int fd);
  // The connection's thread is done with the socket; abort() does nothing from now on.
  void detach();
  // Breaks any blocking read or write of the connection's thread, now or once attached.
  void abort();
  void setPhase(Phase phase, base::CancelFunc cancel = {});
  Phase phase() const;
  // The phase and when it began: for a waiting connection, since when it has waited for its
  // request; for a receiving one likewise, the wait for its header counted in.
  struct PhaseAt {
    Phase phase;
    base::Clock::time_point since;
  };
  PhaseAt phaseAt() const;
  // Cancels the request in progress, if any.
  void cancel();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool closed_ = false;
  bool aborted_ = false;
  Phase phase_ = Phase::Waiting;
  base::Clock::time_point since_ = base::Clock::now();
  base::Clock::time_point waitingSince_ = since_;
  base::CancelFunc cancel_;
};

// What every connection shares with the server.
struct ConnectionEnv {
  const ServerOptions& options;
  const Handler& handler;
  boost::asio::ssl::context* tls;  // null for plain HTTP
  const std::atomic<bool>& closing;
  const base::Context& baseCtx;
  HangupWatcher& hangups;
};

// The whole of an answer the layer makes itself (a request refused before or instead of its
// handler): plain text with the security headers, closing the connection.
std::string ownAnswer(int status, std::string_view text, bool tls);

// Serves the connection's requests on the calling thread until it ends; never throws.
void serveConnection(const ConnectionEnv& env, ConnSlot& slot, boost::asio::ip::tcp protocol,
                     boost::asio::ip::tcp::socket::native_handle_type fd);

}  // namespace varnel::http
