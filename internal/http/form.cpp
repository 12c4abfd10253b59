/*
 * Splits and decodes urlencoded text into ordered pairs, and encodes single values for paths and
 * queries. Both decoding directions share one helper, which differs only in how it treats "+".
 * Lookups scan the pairs in order and compare names exactly, case included.
 */
#include "internal/http/form.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace varnel::http {

std::string Values::get(std::string_view name) const {
  return find(name).value_or("");
}

std::optional<std::string> Values::find(std::string_view name) const {
  for (const auto& [n, v] : pairs_)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> Values::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : pairs_)
    if (n == name) out.push_back(v);
  return out;
}

namespace {

std::optional<std::string> decode(std::string_view text, bool plusIsSpace) {
  auto view = boost::urls::make_pct_string_view(text);
  // A "%" without two hex digits after it fails here, before anything is decoded.
  if (!view) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  std::string out;
  out.resize(view->decoded_size());
  view->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

}  // namespace

Values parseQuery(std::string_view text) {
  Values values;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Without another "&" the rest becomes empty, which ends the loop; "a=1&&b" gives the pieces
    // "a=1", "" and "b".
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq), true);
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c"; a bare "b" counts as present with
    // an empty value.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : decode(pair.substr(eq + 1), true);
    if (!name || !value) continue;
    values.add(std::move(*name), std::move(*value));
  }
  return values;
}

std::optional<std::string> unescapePathSegment(std::string_view segment) {
  return decode(segment, false);
}

std::string escapePathSegment(std::string_view segment) {
  // pchars without "/" and without the sub-delimiters a reader might split on.
  static constexpr auto kSafe = boost::urls::unreserved_chars + ':' + '@';
  return boost::urls::encode(segment, kSafe);
}

std::string escapeQuery(std::string_view value) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // "+" is not in this set, so a literal plus becomes "%2B" and parseQuery can tell it from a
  // blank.
  static constexpr auto kSafe = boost::urls::unreserved_chars;
  return boost::urls::encode(value, kSafe, opts);
}

}  // namespace varnel::http
