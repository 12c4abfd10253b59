#pragma once

// Sending e-mail: our own SMTP dialogue (each step names itself in its errors), the messages,
// and the job-result notice.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/email/conn.hpp"
#include "internal/email/smtp_config.hpp"

namespace varnel::email {

// Sends one HTML message to every recipient in one SMTP transaction; one attempt, no retry.
// Errors begin with the failed step ("dial: ", "TLS dial: ", "STARTTLS: ", "SMTP client: ",
// "auth: ", "MAIL FROM: ", "RCPT TO <addr>: ", "DATA: ", "write body: ", "close data: ").
base::Status Send(const base::Context& ctx, const std::vector<std::string>& to,
                  std::string_view subject, std::string_view html, const SMTPConfig& cfg,
                  const Timeouts& timeouts = {});

// Splits at ",", trims white space around each piece and drops empty pieces.
std::vector<std::string> ParseRecipients(std::string_view text);

// The fixed test message to one address.
base::Status SendTest(const base::Context& ctx, const SMTPConfig& cfg, const std::string& to,
                      const Timeouts& timeouts = {});

}  // namespace varnel::email
