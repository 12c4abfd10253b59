/*
 * Parses and prints durations, quotes and repairs text, tidies slash-separated paths and changes
 * case, following Go's conventions. The UTF-8 functions walk their input with utf8Len, which
 * decodes one character or reports a bad byte, and each decides what happens then: quote escapes
 * the byte, toValidUtf8 replaces it, foldCase copies it and validUtf8 gives up. joinPath and
 * dirName pass their results through cleanPath, so both come out in the same normal form.
 * parseDuration and formatDuration work in whole nanoseconds at their edges.
 */
#include "internal/base/gostyle.hpp"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace varnel::base {

namespace {

using std::chrono::nanoseconds;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// parseDuration compares the whole suffix with each name, so the order here does not matter and
// "m" is not mistaken for the start of "ms".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60 * 1000000000ULL},
    {"h", 3600 * 1000000000ULL},
};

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
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  // The smallest code point each length may carry, indexed by length. It rejects overlong forms:
  // C0 80 decodes to 0, which is below 0x80. Surrogates and values above 0x10ffff are refused as
  // well.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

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
  // Opened once, on the first non-ASCII character, and kept for the life of the process. If the
  // system lacks this locale, non-ASCII characters stay as they are.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (cp > 0xffff || utf8 == locale_t{}) return cp;
  auto up = static_cast<std::uint32_t>(::towupper_l(static_cast<wint_t>(cp), utf8));
  // A mapping that leaves the 16-bit range or lands on a surrogate is ignored, so appendUtf8 gets
  // a code point it can encode.
  return up <= 0xffff && (up < 0xd800 || up > 0xdfff) ? up : cp;
}

// Go's fractional formatting: v in units of 10^prec, trailing zeros dropped.
std::string fracText(std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    // Digits come out last first, so nothing is kept until the first non-zero one. With v =
    // 1500000 and prec = 6, five zeros are skipped, "5" is kept and v ends as 1, giving "1.5".
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + digits;
  return out;
}

}  // namespace

Result<nanoseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return failf("time: invalid duration {}", quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > (1ULL << 63)) return invalid();
      digits = true;
      ++i;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        scale *= 10;
        frac += static_cast<long double>(s[i] - '0') / scale;
        digits = true;
        ++i;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!digits) return invalid();
    std::size_t u = i;
    // The unit runs up to the next digit or point, so "1h30m" is read as "1h" and then "30m". A
    // sign inside the text becomes part of the unit and fails the lookup.
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u])))
      ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return failf("time: missing unit in duration {}", quote(text));
    const Unit* found = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unit) found = &k;
    if (!found) return failf("time: unknown unit {} in duration {}", quote(unit), quote(text));
    total += (static_cast<long double>(whole) + frac) * static_cast<long double>(found->nanos);
    if (total > 9.223372036854775807e18L) return invalid();
    s.remove_prefix(u);
  }
  // The cast drops any fraction of a nanosecond, so "1.5ns" gives 1.
  auto n = static_cast<std::int64_t>(total);
  return nanoseconds(neg ? -n : n);
}

std::string formatDuration(nanoseconds d) {
  auto count = d.count();
  bool neg = count < 0;
  // Negating the smallest count would overflow, so one is added before the negation and again
  // after it in unsigned arithmetic: -5 becomes 4, then 5.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fracText(u, 3) + "\xc2\xb5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    // For 5400 s the seconds part is 0 and mins is 90, which builds "0s", then "30m0s", then
    // "1h30m0s". Smaller units are still written when zero.
    std::uint64_t secs_nanos = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = fracText(secs_nanos, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) {
      // Only this one byte is escaped; decoding starts again at the next, so valid text after a
      // bad byte is kept.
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
          // Characters that are invisible or act as line breaks are escaped, so they show up in
          // the quoted text.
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

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../a") and a rooted one drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A relative path whose parts all cancel out, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  // No parts, or only empty ones, give an empty string, where cleanPath would give ".". Otherwise
  // ".." works across parts: "a" and "../b" give "b".
  return joined.empty() ? "" : cleanPath(joined);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  // Trailing slashes do not count, so "a/b/" gives "b"; one character is always left, so "///"
  // ends as "/".
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" rather than "."; cleanPath drops it elsewhere, and
  // "a/b" gives "a".
  return cleanPath(p.substr(0, slash + 1));
}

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

// The result is a view into the caller's text and is valid only as long as that text is.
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

std::expected<std::int64_t, std::errc> parseDecimal(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before ec because a number that is too large still consumes all its digits: "12x" gives
  // invalid_argument, while twenty nines give result_out_of_range.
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
      // U+FFFD, once for each bad byte; it takes three bytes, so the result can be longer than the
      // input.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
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
      out += s[i++];
      continue;
    }
    // Encoded afresh, since the upper-case form may need a different number of bytes.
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

std::string elideMiddle(std::string_view s, std::size_t max) {
  constexpr std::string_view kEllipsis = "\u2026";
  if (s.size() <= max) return std::string(s);
  // There is no room even for the ellipsis, so the result is empty rather than over the limit.
  if (max < kEllipsis.size()) return {};
  std::size_t keep = max - kEllipsis.size();
  // The head gets the odd byte. Ten ASCII bytes with max 8 leave keep = 5, head = 3 and tail = 8:
  // three bytes, the three-byte ellipsis and two bytes. The loops below only move the cuts
  // outwards, so the result stays within max.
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
