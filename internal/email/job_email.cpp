/*
 * Builds the HTML bodies of the job-result and test mails as plain strings, with every style
 * written inline. JobEmailHTML turns the status into a Look, appends one table row after another
 * to a content string and hands it to page, which puts the document frame and the card around it.
 * TestEmailHTML takes the same way with fixed text and a narrower card. The helpers row and page
 * insert their arguments unchanged, so escaping is the job of the code that calls them. Nothing is
 * kept between calls.
 */
#include "internal/email/job_email.hpp"

#include <fmt/format.h>

namespace varnel::email {

namespace {

// The pointers refer to string literals, so a Look can be copied and kept freely. The icon is an
// HTML entity and has to go into the page unescaped, or the reader would see its code instead of
// the symbol.
struct Look {
  const char* colour;
  const char* icon;
  const char* headline;
};

// The match is exact and case-sensitive: "Success" gets the red look of a failure, just as
// "failure" itself or an empty status does.
Look lookOf(std::string_view status) {
  if (status == "success") return {"#4ECDC4", "&#x2705;", "Completed Successfully"};
  if (status == "warning") return {"#f39c12", "&#x26A0;", "Completed with Warnings"};
  return {"#e74c3c", "&#x274C;", "Failed"};
}

constexpr const char* kPageStyle =
    "margin:0;padding:40px;background:#0a0a0a;color:#e0e0e0;"
    "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;";

std::string cardStyle(int width) {
  return fmt::format(
      "max-width:{}px;margin:0 auto;background:#1a1a2e;border-radius:12px;padding:32px;"
      "border:1px solid #2a2a3e;",
      width);
}

constexpr const char* kProductLine =
    "<div style=\"text-align:center;margin-bottom:24px;\">"
    "<div style=\"font-size:24px;font-weight:bold;color:#4ECDC4;\">&#x2B21; Varnel Handler</div>"
    "</div>\n";

constexpr const char* kFooterStyle =
    "margin-top:24px;padding-top:16px;border-top:1px solid #2a2a3e;text-align:center;"
    "color:#666;font-size:12px;";

// All three texts go in as they are. valueStyle lands inside a double-quoted style attribute after
// "text-align:right;", so it must be empty or a list of complete declarations without a double
// quote.
std::string row(std::string_view label, std::string_view valueStyle, std::string_view value) {
  return fmt::format(
      "<tr><td style=\"padding:8px 0;color:#888;font-size:13px;\">{}</td>"
      "<td style=\"padding:8px 0;text-align:right;{}\">{}</td></tr>\n",
      label, valueStyle, value);
}

// content must close the tags it opens, because the only div closed after it is the card's own.
std::string page(int width, std::string_view title, std::string_view content) {
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><meta charset=\"UTF-8\"><title>{}</title></head>\n"
      "<body style=\"{}\">\n<div style=\"{}\">\n{}{}</div>\n</body>\n</html>\n",
      title, kPageStyle, cardStyle(width), kProductLine, content);
}

}  // namespace

// The unit is chosen from the exact integer, before any rounding. So 1048575 is still below kMB
// and gives "1024.0 KB", while one byte more gives "1.00 MB". Negative counts are below kKB and
// stay in bytes.
std::string formatBytes(std::int64_t bytes) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  // Dividing as double keeps the fraction: 1536 / 1024 gives 1.5, where integer division would
  // give 1.
  auto d = static_cast<double>(bytes);
  if (bytes < kKB) return fmt::format("{} B", bytes);
  if (bytes < kMB) return fmt::format("{:.1f} KB", d / kKB);
  if (bytes < kGB) return fmt::format("{:.2f} MB", d / kMB);
  return fmt::format("{:.2f} GB", d / kGB);
}

// Each input character is looked at once and the output is never scanned again, so the "&" of a
// fresh entity is not escaped a second time. Text that already holds an entity is still taken
// literally: "&lt;" becomes "&amp;lt;". UTF-8 sequences pass through whole, as none of their bytes
// equals one of the four ASCII characters.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JobEmailHTML(std::string_view jobID, std::string_view pairName, std::string_view status,
                         std::string_view duration, std::int64_t totalFiles, std::int64_t doneFiles,
                         std::int64_t failedFiles, std::int64_t skippedFiles, std::int64_t bytes,
                         std::string_view errorText) {
  Look look = lookOf(status);
  // This fragment leaves the table open; the rows below go into it and the footer fragment closes
  // it.
  std::string content = fmt::format(
      "<div style=\"text-align:center;margin-bottom:24px;\">"
      "<div style=\"font-size:32px;\">{}</div>"
      "<h2 style=\"color:{};margin:8px 0;font-size:18px;\">Job {}</h2>"
      "<p style=\"color:#888;margin:0;font-size:14px;\">{}</p>"
      "</div>\n<table style=\"width:100%;border-collapse:collapse;\">\n",
      look.icon, look.colour, look.headline, htmlEscape(pairName));
  // substr cuts at the end of a shorter id instead of failing, so "abc" is shown as "abc...".
  content += row("Job ID", "font-family:monospace;", fmt::format("{}...", jobID.substr(0, 8)));
  content += row("Duration", "", htmlEscape(duration));
  content += row("Files Transferred", "font-weight:bold;color:#4ECDC4;",
                 fmt::format("{} / {}", doneFiles, totalFiles));
  content += row("Data Transferred", "", formatBytes(bytes));
  content += row("Skipped", "color:#888;", std::to_string(skippedFiles));
  // The count takes the colour of the status, not of the number. The temporary strings live until
  // row returns, so passing them as views is fine.
  content += row("Failed", fmt::format("font-weight:bold;color:{};", look.colour),
                 std::to_string(failedFiles));
  // This has to come before the footer fragment, which ends the table.
  if (!errorText.empty()) content += row("Error", "color:#e74c3c;", htmlEscape(errorText));
  content += fmt::format(
      "</table>\n<div style=\"{}\">Sent by Varnel Handler — secure file transfers</div>\n",
      kFooterStyle);
  return page(560, "Varnel Handler — Job Result", content);
}

std::string TestEmailHTML() {
  std::string content = fmt::format(
      "<h2 style=\"color:#4ECDC4;text-align:center;margin:8px 0;font-size:18px;\">"
      "✓ SMTP Configuration Working</h2>\n"
      "<p style=\"line-height:1.6;\">Your e-mail notifications are configured correctly. Job "
      "alerts will be sent according to your notification rules.</p>\n"
      "<div style=\"{}\">This is a test e-mail from Varnel Handler. No action is needed.</div>\n",
      kFooterStyle);
  return page(500, "Varnel Handler — Test Email", content);
}

}  // namespace varnel::email
