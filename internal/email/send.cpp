/*
 * Delivers one HTML message over SMTP. Send validates the header values and builds the whole
 * message before it opens a connection, so bad input costs no network traffic. connect() then
 * yields a client that has read the greeting and set up the requested encryption, and transact()
 * runs the dialogue on it. The first failing step ends the attempt, and its error travels up with
 * that step's name in front.
 */
#include "internal/email/send.hpp"

#include <chrono>

#include "internal/base/strings.hpp"
#include "internal/base/time_source.hpp"
#include "internal/email/job_email.hpp"
#include "internal/email/message.hpp"
#include "internal/email/smtp_client.hpp"

namespace varnel::email {

namespace {

using base::Clock;

// Opens the connection the configuration asks for and reads the greeting.
base::Result<std::unique_ptr<Client>> connect(const base::Context& ctx, const SMTPConfig& cfg,
                                              const Timeouts& t) {
  // One deadline covers both the dial and an implicit TLS handshake: if the dial uses 4 of 10
  // seconds, the handshake has 6 left.
  auto deadline = Clock::now() + t.connect;
  auto conn = Conn::dial(ctx, cfg.Host, cfg.Port, deadline, t.io);
  bool implicitTls = cfg.Encryption == "tls";
  if (!conn) return std::unexpected(conn.error().wrap(implicitTls ? "TLS dial" : "dial"));
  // Implicit TLS must be up before the greeting is read, because the server sends its greeting
  // inside the encrypted channel.
  if (implicitTls) VN_TRY_WRAP((*conn)->startTls(cfg.Host, deadline), "TLS dial");
  auto client = Client::start(std::move(*conn));
  if (!client) return std::unexpected(client.error().wrap("SMTP client"));
  // STARTTLS comes after the greeting and gets a new deadline from the I/O time-out, not what is
  // left of the connect time-out.
  if (cfg.Encryption == "starttls")
    VN_TRY_WRAP((*client)->startTls(cfg.Host, Clock::now() + t.io), "STARTTLS");
  return client;
}

// These values end up in message headers or SMTP command lines, where a line break would start
// another header or command.
base::Status checkHeaders(const std::vector<std::string>& to, std::string_view subject,
                          const SMTPConfig& cfg) {
  VN_TRY(checkLine(cfg.From));
  VN_TRY(checkLine(cfg.FromName));
  VN_TRY(checkLine(subject));
  for (const auto& addr : to)
    VN_TRY(checkLine(addr));
  return {};
}

base::Status transact(Client& c, const std::vector<std::string>& to, std::string_view message,
                      const SMTPConfig& cfg) {
  // Authentication is skipped unless both a user name and a password are set.
  if (!cfg.Username.empty() && !cfg.Password.empty())
    VN_TRY_WRAP(c.authPlain(cfg.Host, cfg.Username, cfg.Password), "auth");
  VN_TRY_WRAP(c.mail(cfg.From), "MAIL FROM");
  // The first refused recipient ends the transaction before DATA, so the message goes to none of
  // them, including those already accepted.
  for (const auto& addr : to) {
    if (auto st = c.rcpt(addr); !st) return std::unexpected(st.error().wrapf("RCPT TO {}", addr));
  }
  VN_TRY_WRAP(c.data(), "DATA");
  VN_TRY_WRAP(c.writeData(message), "write body");
  VN_TRY_WRAP(c.closeData(), "close data");
  return c.quit();
}

}  // namespace

base::Status Send(const base::Context& ctx, const std::vector<std::string>& to,
                  std::string_view subject, std::string_view html, const SMTPConfig& cfg,
                  const Timeouts& timeouts) {
  if (to.empty()) return base::fail("no recipients specified");
  VN_TRY(checkHeaders(to, subject, cfg));
  std::string message = messageHeader(cfg.From, cfg.FromName, to, subject, base::systemNow());
  message += html;
  auto client = connect(ctx, cfg, timeouts);
  if (!client) return std::unexpected(client.error());
  return transact(**client, to, message, cfg);
}

std::vector<std::string> ParseRecipients(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last piece is
    // handled like the others. "a@x, ,b@y" yields "a@x" and "b@y"; an empty text yields an empty
    // list.
    auto piece = base::trimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Status SendTest(const base::Context& ctx, const SMTPConfig& cfg, const std::string& to,
                      const Timeouts& timeouts) {
  return Send(ctx, {to}, "Varnel Handler — Test Email", TestEmailHTML(), cfg, timeouts);
}

}  // namespace varnel::email
