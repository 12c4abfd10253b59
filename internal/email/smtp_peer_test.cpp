// The SMTP dialogue against a real server (aiosmtpd from tests/peers) on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/fixture_testing.hpp"
#include "internal/email/message.hpp"
#include "internal/email/notify.hpp"
#include "internal/email/send.hpp"
#include "internal/testing/peer_server.hpp"

namespace varnel::email {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::testing::PeerServer;
using varnel::testing::readText;

// One server for the whole executable; its test CA becomes SSL_CERT_FILE.
class SmtpServer : public ::testing::Environment {
 public:
  static SmtpServer* instance;
  void SetUp() override {
    // The CA path comes from the running server, so the start has to precede setenv; a failed
    // ASSERT returns before the environment is touched.
    ASSERT_TRUE(server.start()) << server.error();
    ::setenv("SSL_CERT_FILE", server.get("CA_FILE").c_str(), 1);
  }
  void TearDown() override { server.destroy(); }
  std::string get(const std::string& key) const { return server.get(key); }
  int port(const std::string& key) const { return std::stoi(server.get(key)); }

  PeerServer server{"smtp-server.sh"};
};
// Environments must be registered before RUN_ALL_TESTS, which a static initialiser ensures. The
// call hands back its argument as the base type, hence the cast.
SmtpServer* SmtpServer::instance =
    static_cast<SmtpServer*>(::testing::AddGlobalTestEnvironment(new SmtpServer));

SmtpServer& peer() {
  return *SmtpServer::instance;
}

struct Received {
  std::string raw;  // the DATA bytes, dot-stuffing undone by the server
  // The server's JSON record of the envelope and session; "login" is null when the client did not
  // log in.
  nlohmann::json meta;
};

// A message is a pair of files, n.eml and n.json; counting one extension counts each message once.
std::size_t messageCount() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(peer().get("MAIL_DIR")))
    if (e.path().extension() == ".json") ++n;
  return n;
}

Received message(std::size_t n) {
  std::string base = fmt::format("{}/{}", peer().get("MAIL_DIR"), n);
  return {readText(base + ".eml"), nlohmann::json::parse(readText(base + ".json"))};
}

// The message the server wrote after the given count, waiting a little for a task's send.
std::optional<Received> waitMessage(std::size_t after, std::chrono::milliseconds wait = 0ms) {
  // With the default wait of 0 the directory is looked at once, which suits a direct Send that has
  // already returned.
  auto until = std::chrono::steady_clock::now() + wait;
  while (messageCount() <= after) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // With 4 messages before, the new one is number 5. The caller must take its count before its
  // send, with no other send in between.
  return message(after + 1);
}

// The port is chosen apart from the encryption, so a case can aim "tls" at a plain port. The two
// empty strings are Username and Password.
SMTPConfig local(std::string encryption, const std::string& portKey) {
  return SMTPConfig{
      peer().get("HOST"),   peer().port(portKey), "varnel@example.org", "Varnel", "", "",
      std::move(encryption)};
}
// An empty argument means the server's own credential: withLogin(c, "", "wrong") pairs the right
// user with a wrong password. An empty password cannot be asked for here.
SMTPConfig withLogin(SMTPConfig c, std::string user = "", std::string pass = "") {
  c.Username = user.empty() ? peer().get("USER") : user;
  c.Password = pass.empty() ? peer().get("PASS") : pass;
  return c;
}

TEST(SmtpDialogue, Table) {
  struct Case {
    const char* name;
    SMTPConfig cfg;
    std::vector<std::string> to;
    std::string wantError;  // empty: delivered
    bool wantTls = false;
    bool wantLogin = false;
  };
  // A listener at another address. An unencrypted login that HOST accepts is refused here, and
  // STARTTLS fails because the certificate does not name this address.
  SMTPConfig other = local("none", "OTHER_PORT");
  other.Host = peer().get("OTHER_HOST");
  SMTPConfig otherStartTls = other;
  otherStartTls.Encryption = "starttls";
  SMTPConfig userOnly = local("none", "PLAIN_PORT");
  userOnly.Username = "someone";
  const std::vector<std::string> one = {"ops@example.org"};
  const Case cases[] = {
      {"plain", local("none", "PLAIN_PORT"), one, ""},
      {"empty encryption is plain", local("", "PLAIN_PORT"), one, ""},
      {"letter case selects plain", local("StartTLS", "PLAIN_PORT"), one, ""},
      {"plain login to the local host", withLogin(local("none", "PLAIN_PORT")), one, "", false,
       true},
      {"user without password: no login", userOnly, one, ""},
      {"starttls", local("starttls", "PLAIN_PORT"), one, "", true},
      {"starttls login", withLogin(local("starttls", "PLAIN_PORT")), one, "", true, true},
      {"implicit tls login",
       withLogin(local("tls", "TLS_PORT")),
       {"a@example.org", "b@example.org"},
       "",
       true,
       true},
      {"wrong password", withLogin(local("starttls", "PLAIN_PORT"), "", "wrong"), one,
       "auth: 535 5.7.8 Authentication credentials invalid"},
      {"plain login to another host", withLogin(other, "neverseen"), one,
       "auth: unencrypted connection"},
      {"certificate without that address", otherStartTls, one,
       "STARTTLS: tls: failed to verify certificate: IP address mismatch"},
      {"implicit tls against a plain port", local("tls", "PLAIN_PORT"), one, "TLS dial: "},
      {"second of three refused",
       local("none", "PLAIN_PORT"),
       {"a@example.org", "refused@example.org", "c@example.org"},
       "RCPT TO refused@example.org: 550 5.1.1 <refused@example.org>: Recipient address "
       "rejected"},
      {"multi-line refusal",
       local("starttls", "PLAIN_PORT"),
       {"refusedmulti@example.org"},
       "RCPT TO refusedmulti@example.org: 550 5.1.1 <refusedmulti@example.org>: Recipient "
       "address rejected\n5.1.1 Try another address"},
  };
  for (const auto& c : cases) {
    // A failed ASSERT below returns from the whole test and skips the remaining cases; the trace
    // names the case it stopped at.
    SCOPED_TRACE(c.name);
    auto before = messageCount();
    auto st = Send(base::Context::background(), c.to, c.name, "<p>hello</p>", c.cfg);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st);
      // A wanted text that ends in ": " is only a prefix, as with "TLS dial: ", and leaves the
      // rest of the error open. Any other must match in full.
      if (c.wantError.ends_with(": ")) {
        EXPECT_TRUE(st.error().message().starts_with(c.wantError)) << st.error().message();
      } else {
        EXPECT_EQ(st.error().message(), c.wantError);
      }
      EXPECT_EQ(messageCount(), before) << "nothing may be delivered";
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    auto got = waitMessage(before);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta["mail_from"], "varnel@example.org");
    EXPECT_EQ(got->meta["rcpt_tos"], c.to);
    EXPECT_EQ(got->meta["tls"], c.wantTls);
    if (c.wantLogin) {
      EXPECT_EQ(got->meta["login"], peer().get("USER"));
    } else {
      EXPECT_TRUE(got->meta["login"].is_null());
    }
    EXPECT_NE(got->raw.find(fmt::format("\r\nSubject: {}\r\n", c.name)), std::string::npos);
  }
  // The refused login never reached the server: the password was not sent.
  EXPECT_EQ(readText(peer().get("AUTH_LOG")).find("neverseen"), std::string::npos);
}

TEST(SmtpDialogue, UntrustedCertificate) {
  // Copied before unsetenv, which can invalidate getenv's pointer. SetUp has set the variable, so
  // the pointer is not null.
  std::string ca = std::getenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_FILE");  // the system's store does not know the test CA
  auto st = Send(base::Context::background(), {"ops@example.org"}, "s", "<p>x</p>",
                 local("tls", "TLS_PORT"));
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // Asserted only after the variable is restored: an early return before that would leave later
  // tests without the test CA.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("TLS dial: tls: failed to verify certificate: "))
      << st.error().message();
}

TEST(SmtpDialogue, HeaderLineInjectionIsRefusedBeforeConnecting) {
  auto before = messageCount();
  auto st = Send(base::Context::background(), {"ops@example.org"}, "hi\r\nBcc: x@example.org",
                 "<p>x</p>", local("none", "PLAIN_PORT"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid header value");
  EXPECT_EQ(messageCount(), before);
}

TEST(SmtpDialogue, MessageArrivesByteForByte) {
  // Lines that only survive correct dot-stuffing, bare LFs, and UTF-8 in subject and body.
  const std::string body = ".\n..two dots\n.leading\r\nmiddle . dot\n.\r\nlast — ✓";
  const std::string subject = "Varnel Handler — Job success: Nächtlich <&>";
  auto before = messageCount();
  auto cfg = local("starttls", "PLAIN_PORT");
  auto st =
      Send(base::Context::background(), {"a@example.org", "b@example.org"}, subject, body, cfg);
  ASSERT_TRUE(st) << st.error().message();
  auto got = waitMessage(before);
  ASSERT_TRUE(got);

  std::smatch date;
  // The date differs from run to run, so it is taken from the message, checked for form alone, and
  // put into the wanted text.
  ASSERT_TRUE(std::regex_search(got->raw, date, std::regex("\r\nDate: ([^\r]*)\r\n")));
  EXPECT_TRUE(std::regex_match(date[1].str(),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                          R"(\d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << date[1];
  // The server has removed the dot-stuffing, so the leading dots match the body again. Bare LFs
  // have become CRLF, the CRLFs already there are not doubled, and the last line gains the end it
  // lacked. Unstuffed, the line holding only "." would have ended the DATA early.
  std::string want =
      "From: Varnel <varnel@example.org>\r\n"
      "To: a@example.org, b@example.org\r\n"
      "Subject: " +
      subject + "\r\nDate: " + date[1].str() +
      "\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=\"utf-8\"\r\n"
      "\r\n"
      ".\r\n..two dots\r\n.leading\r\nmiddle . dot\r\n.\r\nlast — ✓\r\n";
  EXPECT_EQ(got->raw, want);
  // Both options are required, in this order, as JSON arrays compare element by element.
  EXPECT_EQ(got->meta["mail_options"], nlohmann::json({"BODY=8BITMIME", "SMTPUTF8"}));
}

TEST(SmtpDialogue, SendTest) {
  auto before = messageCount();
  auto st = SendTest(base::Context::background(), withLogin(local("tls", "TLS_PORT")),
                     "admin@example.org");
  ASSERT_TRUE(st) << st.error().message();
  auto got = waitMessage(before);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["rcpt_tos"], nlohmann::json({"admin@example.org"}));
  EXPECT_NE(got->raw.find("\r\nSubject: Varnel Handler — Test Email\r\n"), std::string::npos);
  EXPECT_NE(got->raw.find("✓ SMTP Configuration Working"), std::string::npos);
}

class JobNotificationPeer : public database::queries::testing::QueriesTest {};

TEST_F(JobNotificationPeer, SentOnATaskOfItsOwn) {
  // One key serves both sides: the password is encrypted with it into the stored settings, and the
  // notification needs the same key to log in.
  auto key = *crypto::GenerateKey();
  ASSERT_TRUE(q().CreateEmailSettings(
      ctx, {"default", peer().get("HOST"), peer().port("PLAIN_PORT"), "varnel@example.org", "",
            peer().get("USER"), *crypto::Encrypt(peer().get("PASS"), key), "starttls",
            "ops@example.org, dev@example.org", 1}));
  // Counted before the start: a quick task could otherwise deliver first, and waitMessage would
  // wait for one message too many.
  auto before = messageCount();
  StartJobNotification(q(), key,
                       JobSummary{"p1", "0123456789abcdef", "Nightly & Co", "failure", "1m30s", 4,
                                  3, 1, 0, 1048576, "open \"x\": permission denied"});
  auto got = waitMessage(before, 10s);
  ASSERT_TRUE(got) << "no e-mail arrived";
  EXPECT_EQ(got->meta["rcpt_tos"], nlohmann::json({"ops@example.org", "dev@example.org"}));
  EXPECT_EQ(got->meta["tls"], true);
  EXPECT_EQ(got->meta["login"], peer().get("USER"));
  // From may be the very first line, with no line end before it, so the second search does without
  // one. A hit in either gives a value other than npos. With an empty FromName the address stands
  // bare.
  EXPECT_NE(got->raw.find("\r\nFrom: varnel@example.org\r\n") == std::string::npos
                ? got->raw.find("From: varnel@example.org\r\n")
                : 0,
            std::string::npos);
  EXPECT_NE(got->raw.find("\r\nSubject: Varnel Handler — Job failure: Nightly & Co\r\n"),
            std::string::npos);
  // The subject keeps the bare "&", while the HTML body has it escaped.
  EXPECT_NE(got->raw.find("Nightly &amp; Co"), std::string::npos);
  // 1048576 bytes are 1024 * 1024, shown as 1.00 MB.
  EXPECT_NE(got->raw.find("1.00 MB"), std::string::npos);
  EXPECT_NE(got->raw.find("open &quot;x&quot;: permission denied"), std::string::npos);
}

}  // namespace
}  // namespace varnel::email
