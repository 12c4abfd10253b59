/*
 * Runs the client side of an SMTP session on top of a Conn. Commands go out through cmd(), which
 * writes one line and then takes one whole reply from ReplyReader, so requests and replies stay
 * paired. hello() introduces the client once and remembers the outcome; startTls, authPlain, mail
 * and quit call it first, while rcpt and data rely on mail having been sent before them. Message
 * text bypasses cmd() and goes through the DotWriter between data() and closeData().
 */
#include "internal/email/smtp_client.hpp"

#include <cctype>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"

namespace varnel::email {

namespace {

// These two limits keep a server that never ends a line or a reply from growing the buffers
// without bound.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxReplyLines = 1000;

bool isLocalhost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// An empty string gives false. read() relies on this check before std::stoi, which throws on text
// that is not a number.
bool isDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

base::Error replyError(const Reply& r) {
  return base::Error(fmt::format("{:03d} {}", r.code, r.text));
}

}  // namespace

base::Result<std::string> ReplyReader::readLine() {
  // Marks how much of in_ was already searched, so a line arriving in small pieces is not scanned
  // from the start each time.
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = in_.find('\n', scanned); nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      // Bytes after the line feed stay in in_ for the next call, since one read may bring several
      // lines.
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = in_.size();
    if (in_.size() > kMaxLine) return base::fail("reply line too long");
    char buf[4096];
    auto n = source_(buf);
    if (!n) return std::unexpected(n.error());
    // "EOF" means the stream ended between lines, "unexpected EOF" that it ended inside one.
    if (*n == 0) return base::fail(in_.empty() ? "EOF" : "unexpected EOF");
    in_.append(buf, *n);
  }
}

// Joins a multi-line reply: "250-a" followed by "250 b" gives code 250 and text "a\nb". A hyphen
// after the code announces another line; a bare "250" is a valid last line with empty text.
base::Result<Reply> ReplyReader::read(std::string_view expect) {
  Reply reply;
  for (std::size_t i = 0;; ++i) {
    auto line = readLine();
    if (!line) return std::unexpected(line.error());
    if (line->size() < 3 || (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
      return base::failf("short response: {}", *line);
    std::string_view digits = std::string_view(*line).substr(0, 3);
    if (!isDigits(digits) || digits[0] == '0')
      return base::failf("invalid response code: {}", *line);
    int code = std::stoi(std::string(digits));
    if (i > 0 && code != reply.code) return base::failf("invalid response code: {}", *line);
    reply.code = code;
    if (i > 0) reply.text += '\n';
    if (line->size() > 4) reply.text += line->substr(4);
    bool more = line->size() > 3 && (*line)[3] == '-';
    if (!more) break;
    // Reached only when another line is announced, so a reply of exactly 1000 lines still passes.
    if (i + 1 >= kMaxReplyLines) return base::fail("reply too long");
  }
  // Compared only after the whole reply was taken, so an unexpected code leaves no lines behind
  // for the next command. "25" accepts 250 and 251, and "" accepts any code.
  if (!std::to_string(reply.code).starts_with(expect)) return std::unexpected(replyError(reply));
  return reply;
}

// "mx greets\nSIZE 1000\n8bitmime" gives SIZE with "1000" and 8BITMIME with an empty parameter. If
// a keyword is repeated, the last one wins.
std::map<std::string, std::string> ehloExtensions(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::size_t first = 0; !text.empty(); ++first) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first == 0 || line.empty()) continue;
    auto sp = line.find(' ');
    out[base::toUpper(line.substr(0, sp))] =
        sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  return out;
}

// Both lambdas capture this, so the object must stay at one address; start() therefore creates it
// on the heap and hands out a pointer.
Client::Client(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)),
      replies_([this](std::span<char> buf) { return conn_->read(buf); }),
      dot_([this](std::string_view text) { return conn_->write(text); }) {}

base::Result<std::unique_ptr<Client>> Client::start(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Client> client(new Client(std::move(conn)));
  VN_TRY(client->replies_.read("220"));
  return client;
}

base::Result<Reply> Client::cmd(std::string_view expect, std::string_view line) {
  VN_TRY(conn_->write(fmt::format("{}\r\n", line)));
  return replies_.read(expect);
}

base::Status Client::hello() {
  if (didHello_) {
    if (helloFailed_) return std::unexpected(helloError_);
    return {};
  }
  // Set before sending, so a failed introduction is not repeated: later calls return the stored
  // error.
  didHello_ = true;
  auto ehlo = cmd("250", "EHLO localhost");
  if (ehlo) {
    ext_ = ehloExtensions(ehlo->text);
    return {};
  }
  // After HELO ext_ stays empty, so mail() adds no extension parameters.
  auto helo = cmd("250", "HELO localhost");
  if (helo) return {};
  helloFailed_ = true;
  helloError_ = helo.error();
  return std::unexpected(helloError_);
}

base::Status Client::startTls(const std::string& serverName, base::Clock::time_point deadline) {
  VN_TRY(hello());
  VN_TRY(cmd("220", "STARTTLS"));
  VN_TRY(conn_->startTls(serverName, deadline));
  // Nothing read before the handshake may be taken as the server's word.
  replies_.clear();
  // Extensions announced in plain text are dropped too, and resetting didHello_ makes hello() ask
  // again over the encrypted connection.
  ext_.clear();
  didHello_ = false;
  return hello();
}

base::Status Client::authPlain(const std::string& host, const std::string& user,
                               const std::string& password) {
  VN_TRY(hello());
  // AUTH PLAIN only encodes the password in base64, which anyone can reverse, so a remote host
  // must be on an encrypted connection.
  if (!conn_->encrypted() && !isLocalhost(host)) return base::fail("unencrypted connection");
  // The token is NUL, user, NUL, password. The first NUL is built with an explicit length because
  // a "\0" literal would convert to an empty string.
  std::string token = base::base64Encode(std::string(1, '\0') + user + '\0' + password);
  // The empty expectation lets every code through, so that 235, 334 and the rest can be told apart
  // below.
  auto reply = cmd("", "AUTH PLAIN " + token);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code == 235) return {};
  // 334 asks for more data, which PLAIN has already given in full. "*" cancels the exchange, and
  // its reply is read only to keep the session in step.
  if (reply->code == 334) {
    (void)cmd("", "*");
    return base::fail("unexpected server challenge");
  }
  return std::unexpected(replyError(*reply));
}

base::Status Client::mail(const std::string& from) {
  VN_TRY(checkLine(from));
  VN_TRY(hello());
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  if (ext_.contains("8BITMIME")) line += " BODY=8BITMIME";
  if (ext_.contains("SMTPUTF8")) line += " SMTPUTF8";
  VN_TRY(cmd("250", line));
  return {};
}

base::Status Client::rcpt(const std::string& to) {
  VN_TRY(checkLine(to));
  // The prefix "25" also accepts 251, with which a server says that it will forward the mail.
  VN_TRY(cmd("25", fmt::format("RCPT TO:<{}>", to)));
  return {};
}

base::Status Client::data() {
  VN_TRY(cmd("354", "DATA"));
  // A new writer for each message, so nothing carries over from an earlier one.
  dot_ = DotWriter([this](std::string_view text) { return conn_->write(text); });
  return {};
}

base::Status Client::writeData(std::string_view text) {
  return dot_.write(text);
}

base::Status Client::closeData() {
  // The writer must end the message first, because the server sends its verdict only after the
  // terminating dot.
  VN_TRY(dot_.close());
  VN_TRY(replies_.read("250"));
  return {};
}

base::Status Client::quit() {
  VN_TRY(hello());
  VN_TRY(cmd("221", "QUIT"));
  return {};
}

}  // namespace varnel::email
