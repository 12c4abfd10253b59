#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

// Texts in the forms the stored data and messages use: quoted strings like "a\tb", case,
// spaces, decimal numbers, UTF-8 checks and elision of long texts.
namespace varnel::base {

// A double-quoted string with Go-style escapes.
std::string quote(std::string_view s);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string_view trimSpace(std::string_view s);
// Whether the text holds a CR or an LF: a line-based peer would read it as two lines.
bool hasLineBreak(std::string_view s);
// Whether the text holds a CR, an LF or a NUL: a peer's line or header would end early, or a
// library taking C strings would send only the part before the NUL.
bool hasLineBreakOrNul(std::string_view s);
// A whole decimal number and nothing around it ("12", "-3"); std::errc::result_out_of_range
// when it does not fit 64 bits, std::errc::invalid_argument for anything else.
std::expected<std::int64_t, std::errc> parseDecimal(std::string_view text);
bool validUtf8(std::string_view s);
// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string toValidUtf8(std::string_view s);
// The text as a terminal shows it without acting on it: every control character but tab and
// line feed (C0, DEL, C1) and each byte that does not start a valid UTF-8 sequence become
// U+FFFD, so a peer's reply or a stored name cannot move the cursor, retitle the window or
// clear the screen.
std::string terminalText(std::string_view s);
// The form in which names that differ only in case are equal, as SMB servers compare them:
// every code point of the Basic Multilingual Plane replaced by its simple upper-case mapping
// (the C library's C.UTF-8 tables; ASCII alone where that locale is missing). Code points above
// it and bytes that are no valid UTF-8 stay as they are.
std::string foldCase(std::string_view s);

// The most an error text keeps where it is stored, broadcast or logged.
inline constexpr std::size_t kMaxErrorText = 4096;
// A text longer than max keeps its head and its tail with "…" between them, max bytes in
// all, cut between characters so valid UTF-8 stays valid; a shorter text is unchanged. The
// middle of a long path goes, its start and its file name stay.
std::string elideMiddle(std::string_view s, std::size_t max = kMaxErrorText);

}  // namespace varnel::base
