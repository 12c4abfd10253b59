/*
 * Text helpers for strings that may hold invalid UTF-8. Those that read characters share one
 * decoder, utf8Len, which returns 0 for a bad sequence. validUtf8 stops there; the others step
 * over one byte and go on: quote escapes it, toValidUtf8 and terminalText replace it, and foldCase
 * keeps it. The remaining helpers work on bytes, and elideMiddle also moves its cuts to character
 * boundaries.
 */
#include "internal/base/strings.hpp"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace varnel::base {

namespace {

// Length of the UTF-8 sequence at s[i] when valid, else 0.
std::size_t utf8Len(std::string_view s, std::size_t i, std::uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2;
    v = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    v = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and refuses overlong forms: c0 af decodes to 0x2f, below the 0x80
  // that two bytes must reach. Surrogates and values past U+10FFFF are refused too.
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// Does not check cp, so callers must pass a valid code point. U+00E9 becomes c3 a9: 0xc0 | 3, then
// 0x80 | 0x29.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Upper case of a code point of the Basic Multilingual Plane; SMB servers compare names by
// 16-bit units, so the planes above it never fold.
std::uint32_t upperBmp(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - ('a' - 'A') : cp;
  // Made once and kept for the life of the process, so folding does not depend on the locale the
  // program has set. If it cannot be made, only ASCII letters fold.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (cp > 0xffff || utf8 == locale_t{}) return cp;
  auto up = static_cast<std::uint32_t>(::towupper_l(static_cast<wint_t>(cp), utf8));
  // A result outside the plane or among the surrogates is dropped for the original, so appendUtf8
  // gets only valid code points.
  return up <= 0xffff && (up < 0xd800 || up > 0xdfff) ? up : cp;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) {
      // Only this byte is escaped; decoding starts again at the next one, so valid text after it
      // is still readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", cp);
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xfeff) {
          // C1 controls, the soft hyphen, the line and paragraph separators and the byte order
          // mark would be invisible or break the line if copied.
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Changes single bytes by the C locale in force. The cast to unsigned char is needed because
// std::tolower is undefined for negative values other than EOF.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text and is valid only as long as that text.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length is given because a plain C string would end at its NUL and leave it out of the
  // search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::expected<std::int64_t, std::errc> parseDecimal(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before ec, so "12x" and "" are invalid_argument, while a number too large for 64 bits
  // is read to its end and leaves as result_out_of_range. A leading "-" is accepted, a "+" or a
  // space is not.
  if (text.empty() || end != text.data() + text.size())
    return std::unexpected(std::errc::invalid_argument);
  if (ec != std::errc()) return std::unexpected(ec);
  return v;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) {
      // U+FFFD, once for each bad byte, so each such byte grows to three.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string terminalText(std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Starts at 0 because utf8Len leaves cp alone on a bad sequence, and the control test reads it
    // before len is checked.
    std::uint32_t cp = 0;
    std::size_t len = utf8Len(s, i, &cp);
    bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    // Escape (0x1b) and carriage return are replaced as well, so the text cannot start terminal
    // sequences or overwrite its own line.
    if (len == 0 || (control && cp != '\t' && cp != '\n')) {
      out += kReplacement;
    } else {
      out.append(s.substr(i, len));
    }
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) {
      // Kept as it is, so names that differ only in invalid bytes stay different.
      out += s[i++];
      continue;
    }
    appendUtf8(out, upperBmp(cp));
    i += len;
  }
  return out;
}

namespace {

bool continuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// max counts bytes, not characters, and includes the ellipsis.
std::string elideMiddle(std::string_view s, std::size_t max) {
  constexpr std::string_view kEllipsis = "\u2026";
  if (s.size() <= max) return std::string(s);
  if (max < kEllipsis.size()) return {};
  std::size_t keep = max - kEllipsis.size();
  // The head gets the odd byte: 20 bytes with max 10 keep 7, so head is 4 and tail starts at 17.
  // The steps below only move head back and tail on, so the result can get shorter than max but
  // not longer.
  std::size_t head = keep - keep / 2, tail = s.size() - keep / 2;
  // A character is at most four bytes: step over at most three continuation bytes.
  for (int i = 0; i < 3 && head > 0 && continuationByte(s[head]); ++i)
    --head;
  for (int i = 0; i < 3 && tail < s.size() && continuationByte(s[tail]); ++i)
    ++tail;
  std::string out;
  out.reserve(head + kEllipsis.size() + (s.size() - tail));
  out.append(s.substr(0, head)).append(kEllipsis).append(s.substr(tail));
  return out;
}

}  // namespace varnel::base
