/*
 * Matches file names against glob patterns with *, ? and [classes], for one path element or for
 * any element of a relative path. A pattern is parsed into tokens and a name into code points,
 * both through the same UTF-8 decoder, so ? takes one whole character rather than one byte. A
 * malformed pattern matches nothing and reports no error.
 */
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal/transfer/filters.hpp"

namespace varnel::transfer {

namespace {

constexpr char32_t kBadRune = 0xFFFD;

// One UTF-8 code point at s[i], advancing i; a byte that starts no valid sequence reads as
// kBadRune and advances by one, as a file name with stray bytes must still be matchable.
char32_t decode(std::string_view s, std::size_t& i, bool* valid = nullptr) {
  // The caller must ensure i < s.size(), as this read is unchecked.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 1 || len == 0 || i + len > s.size()) {
    if (valid) *valid = len == 1;
    ++i;
    return len == 1 ? b : kBadRune;
  }
  // The mask drops the length bits of the first byte. For C3 A9, len is 2: C3 & 1F gives 3, then 3
  // << 6 | 29 gives E9.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      if (valid) *valid = false;
      ++i;
      return kBadRune;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  if (valid) *valid = true;
  return cp;
}

// ch matters only for Literal, negated and ranges only for Class. matchElement handles Star itself
// before it calls matches.
struct Token {
  enum Kind { Literal, AnyOne, Star, Class };
  explicit Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}

  Kind kind;
  char32_t ch;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool matches(char32_t c) const {
    if (kind == AnyOne) return true;
    if (kind == Literal) return c == ch;
    bool in = false;
    for (auto [lo, hi] : ranges)
      in = in || (lo <= c && c <= hi);
    // Flips the result for a negated class. A reversed range such as z-a contains nothing, so
    // [^z-a] accepts every character.
    return in != negated;
  }
};

// One end of a class range; malformed when missing, "-", "]", invalid, or the last byte.
std::optional<char32_t> classChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  bool valid = false;
  char32_t c = decode(p, i, &valid);
  if (!valid || i >= p.size()) return std::nullopt;
  return c;
}

// Expects i just past the "[" and leaves it just past the "]". [a-cx] becomes the ranges a-c and
// x-x.
std::optional<Token> parseClass(std::string_view p, std::size_t& i) {
  Token t(Token::Class);
  if (i < p.size() && p[i] == '^') {
    t.negated = true;
    ++i;
  }
  for (;;) {
    // A "]" closes the class only after at least one range, so [] and [^] are malformed.
    if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
      ++i;
      return t;
    }
    auto lo = classChar(p, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    // In bounds without a check, since classChar fails when nothing follows the character it read.
    if (p[i] == '-') {
      ++i;
      auto h = classChar(p, i);
      if (!h) return std::nullopt;
      hi = *h;
    }
    t.ranges.emplace_back(*lo, hi);
  }
}

std::optional<std::vector<Token>> parse(std::string_view p) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      ++i;
      if (out.empty() || out.back().kind != Token::Star) out.emplace_back(Token::Star);
    } else if (c == '?') {
      ++i;
      out.emplace_back(Token::AnyOne);
    } else if (c == '[') {
      ++i;
      auto t = parseClass(p, i);
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    } else {
      // A stray byte in the pattern becomes kBadRune and so matches any stray byte in a name.
      out.emplace_back(Token::Literal, decode(p, i));
    }
  }
  return out;
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();)
    out.push_back(decode(s, i));
  return out;
}

}  // namespace

bool matchElement(std::string_view pattern, std::string_view name) {
  auto tokens = parse(pattern);
  if (!tokens) return false;
  auto text = runes(name);
  const auto& t = *tokens;
  // Greedy with backtracking to the last star: linear in practice, quadratic at worst.
  std::size_t ti = 0, si = 0, star = SIZE_MAX, mark = 0;
  while (si < text.size()) {
    // The star first takes nothing; each later mismatch makes it take one more character. With *ab
    // on "aab", b fails against the second a, so mark moves to 1 and "ab" matches from there.
    if (ti < t.size() && t[ti].kind == Token::Star) {
      star = ti++;
      mark = si;
    } else if (ti < t.size() && t[ti].matches(text[si])) {
      ++ti;
      ++si;
    } else if (star != SIZE_MAX) {
      ti = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over match the empty rest, so a* accepts "a".
  while (ti < t.size() && t[ti].kind == Token::Star)
    ++ti;
  return ti == t.size();
}

// The pattern "build" matches "src/build/x.o" through its middle element. A pattern with a literal
// slash never matches, because no element contains one.
bool matchesPattern(std::string_view pattern, std::string_view relPath) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relPath.find('/', start);
    if (matchElement(pattern, relPath.substr(start, slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace varnel::transfer
