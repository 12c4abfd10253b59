#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/email/conn.hpp"
#include "internal/email/message.hpp"

namespace varnel::email {

// One server reply; a multi-line reply's texts are joined by "\n".
struct Reply {
  int code = 0;
  std::string text;
};

// The server's replies as they arrive from a byte source; a line holds at most 64 KiB and a
// reply at most 1000 lines.
class ReplyReader {
 public:
  // Fills some of the buffer; 0 at the end of the stream.
  using Source = std::function<base::Result<std::size_t>(std::span<char>)>;
  explicit ReplyReader(Source source) : source_(std::move(source)) {}

  // One reply, which must carry the expected code: three digits match exactly, fewer match as
  // a prefix ("2" is any 2xx). A reply with another code is the error "<code> <text>".
  base::Result<Reply> read(std::string_view expect);
  // Forgets what arrived and was not yet taken.
  void clear() { in_.clear(); }

 private:
  base::Result<std::string> readLine();

  Source source_;
  std::string in_;  // read but not yet taken
};

// The keywords (upper case) of an EHLO reply's text and their parameters; its first line
// only greets.
std::map<std::string, std::string> ehloExtensions(std::string_view text);

// The client side of one SMTP session. Errors from the server read "<code> <text>". The
// client introduces itself as localhost, with EHLO and, when the server refuses that, HELO;
// the first command that needs the introduction sends it.
class Client {
 public:
  // Reads the server's greeting from the connection.
  static base::Result<std::unique_ptr<Client>> start(std::unique_ptr<Conn> conn);

  // STARTTLS, the handshake checked against serverName, then a new introduction.
  base::Status startTls(const std::string& serverName, base::Clock::time_point deadline);
  // AUTH PLAIN with an empty authorization identity. Refused without sending anything when
  // the connection is not encrypted and host is not the local host.
  base::Status authPlain(const std::string& host, const std::string& user,
                         const std::string& password);
  base::Status mail(const std::string& from);
  base::Status rcpt(const std::string& to);
  // DATA; then the message goes through the writer, whose close() reads the server's verdict.
  base::Status data();
  base::Status writeData(std::string_view text);
  base::Status closeData();
  base::Status quit();

  bool encrypted() const { return conn_->encrypted(); }

 private:
  explicit Client(std::unique_ptr<Conn> conn);
  base::Status hello();
  // Sends one command line (CR LF added) and reads the reply, which must carry the expected
  // code (as ReplyReader::read).
  base::Result<Reply> cmd(std::string_view expect, std::string_view line);

  std::unique_ptr<Conn> conn_;
  ReplyReader replies_;
  bool didHello_ = false;
  base::Error helloError_;
  bool helloFailed_ = false;
  std::map<std::string, std::string> ext_;  // EHLO keywords (upper case) and their parameters
  DotWriter dot_;
};

}  // namespace varnel::email
