#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/email/smtp_config.hpp"

namespace varnel::email {

// What the engine knows of a finished job when it asks for the result e-mail.
struct JobSummary {
  std::string PairID;
  std::string JobID;
  std::string PairName;
  std::string Status;  // "success", "warning" or "failure"
  std::string Duration;
  std::int64_t TotalFiles = 0;
  std::int64_t DoneFiles = 0;
  std::int64_t FailedFiles = 0;
  std::int64_t SkippedFiles = 0;
  std::int64_t Bytes = 0;
  std::string Error;
};

// The sending step, Send by default; tests put a recorder here.
using SendFunc =
    std::function<base::Status(const base::Context&, const std::vector<std::string>&,
                               std::string_view subject, std::string_view html, const SMTPConfig&)>;

// Decides by the pair's or the global notification rule and the stored e-mail settings
// whether the job's result goes out, and sends it. Never fails: each skip is a debug event, a
// password that does not open and a failed send are error events, a sent e-mail an info event.
// Blocks for the whole SMTP exchange: the engine calls it on a task of its own (see
// StartJobNotification), never for a cancelled job.
void SendJobNotification(const database::queries::Queries& q, const std::string& credentialKey,
                         const JobSummary& result, const SendFunc& send = {});

// Runs SendJobNotification on a detached task that owns copies of what it uses (the queries
// hold the database handle by shared pointer).
void StartJobNotification(database::queries::Queries q, std::string credentialKey,
                          JobSummary result);

// "Varnel Handler — Job <status>: <pair name>"
std::string jobSubject(std::string_view status, std::string_view pairName);

}  // namespace varnel::email
