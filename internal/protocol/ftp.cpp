#include "internal/protocol/ftp.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/time_source.hpp"
#include "internal/protocol/relpath.hpp"

namespace varnel::protocol {

namespace ftp {

std::string tlsMode(std::string_view domain) {
  std::string m = base::toLower(base::trimSpace(domain));
  return m == "explicit" || m == "implicit" ? m : "plain";
}

int port(const Endpoint& ep) {
  if (ep.Port != 0) return ep.Port;
  return tlsMode(ep.Domain) == "implicit" ? 990 : 21;
}

namespace {

struct Token {
  std::string_view text;
  std::size_t end;  // offset just past the token in the line
};

std::vector<Token> tokens(std::string_view line, std::size_t max) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t')
      ++j;
    out.push_back({line.substr(i, j - i), j});
    i = j;
  }
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A size column: digits, or a minus and digits, which parseListedSize reads as no size.
bool sizeDigits(std::string_view s) {
  return allDigits(s.starts_with('-') ? s.substr(1) : s);
}

int month(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string m = base::toLower(s);
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

base::SysTime utc(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A date beyond the clock is unknown, not an overflow.
  return base::clockTime(std::chrono::seconds(::timegm(&tm))).value_or(base::SysTime{});
}

int yearOf(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

// Digits only; a number too long for 64 bits reads as the largest one.
std::int64_t number(std::string_view s) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    if (v > (kMax - (c - '0')) / 10) return kMax;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The rest of the line after a token and the blank that separates it from the name.
std::string_view nameAfter(std::string_view line, const Token& t, bool skipAllBlanks) {
  std::size_t i = t.end;
  if (skipAllBlanks) {
    while (i < line.size() && line[i] == ' ')
      ++i;
  } else if (i < line.size()) {
    ++i;
  }
  return i < line.size() ? line.substr(i) : std::string_view();
}

std::optional<Entry> parseUnix(std::string_view line, base::SysTime now) {
  auto tok = tokens(line, 9);
  if (tok.size() < 7 || tok[0].text.size() < 10) return std::nullopt;
  // Owner or group may be missing: find the month, then size before and day/time after it.
  for (std::size_t m = 3; m + 2 < tok.size(); ++m) {
    int mon = month(tok[m].text);
    if (mon < 0 || !sizeDigits(tok[m - 1].text) || !allDigits(tok[m + 1].text)) continue;
    std::string_view when = tok[m + 2].text;
    Entry e;
    e.size = parseListedSize(tok[m - 1].text);
    int day = static_cast<int>(number(tok[m + 1].text));
    if (when.size() == 5 && when[2] == ':' && allDigits(when.substr(0, 2)) &&
        allDigits(when.substr(3))) {
      int hour = static_cast<int>(number(when.substr(0, 2)));
      int min = static_cast<int>(number(when.substr(3)));
      int year = yearOf(now);
      e.modTime = utc(year, mon, day, hour, min, 0);
      if (e.modTime > now + std::chrono::hours(24))
        e.modTime = utc(year - 1, mon, day, hour, min, 0);
      e.modTimeUnit = std::chrono::minutes(1);
    } else if (when.size() == 4 && allDigits(when)) {
      e.modTime = utc(static_cast<int>(number(when)), mon, day, 0, 0, 0);
      e.modTimeUnit = std::chrono::days(1);
    } else {
      continue;
    }
    std::string_view name = nameAfter(line, tok[m + 2], false);
    char type = tok[0].text[0];
    if (type == 'd') e.kind = Entry::Kind::Dir;
    if (type == 'l') {
      e.kind = Entry::Kind::Link;
      if (auto arrow = name.find(" -> "); arrow != std::string_view::npos)
        name = name.substr(0, arrow);
    }
    if (name.empty()) return std::nullopt;
    e.name = std::string(name);
    return e;
  }
  return std::nullopt;
}

std::optional<Entry> parseWindows(std::string_view line) {
  auto tok = tokens(line, 3);
  if (tok.size() < 3) return std::nullopt;
  auto date = tok[0].text;  // MM-DD-YY or MM-DD-YYYY
  auto time = tok[1].text;  // HH:MM with AM/PM, or 24-hour
  if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !allDigits(date.substr(0, 2)) ||
      !allDigits(date.substr(3, 2)) || !allDigits(date.substr(6)))
    return std::nullopt;
  auto colon = time.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 3 > time.size() ||
      !allDigits(time.substr(0, colon)) || !allDigits(time.substr(colon + 1, 2)))
    return std::nullopt;
  int hour = static_cast<int>(number(time.substr(0, colon)));
  int min = static_cast<int>(number(time.substr(colon + 1, 2)));
  std::string suffix = base::toUpper(time.substr(colon + 3));
  if (suffix == "PM" && hour < 12) hour += 12;
  if (suffix == "AM" && hour == 12) hour = 0;
  int year = static_cast<int>(number(date.substr(6)));
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  Entry e;
  e.modTime = utc(year, static_cast<int>(number(date.substr(0, 2))) - 1,
                  static_cast<int>(number(date.substr(3, 2))), hour, min, 0);
  e.modTimeUnit = std::chrono::minutes(1);
  if (tok[2].text == "<DIR>") {
    e.kind = Entry::Kind::Dir;
  } else if (sizeDigits(tok[2].text)) {
    e.size = parseListedSize(tok[2].text);
  } else {
    return std::nullopt;
  }
  e.name = std::string(nameAfter(line, tok[2], true));
  if (e.name.empty()) return std::nullopt;
  return e;
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<base::SysTime> parseTimeval(std::string_view v) {
  if (v.size() < 14 || !allDigits(v.substr(0, 14))) return std::nullopt;
  auto d = [&](std::size_t pos, std::size_t n) {
    return static_cast<int>(number(v.substr(pos, n)));
  };
  return utc(d(0, 4), d(4, 2) - 1, d(6, 2), d(8, 2), d(10, 2), d(12, 2));
}

std::optional<Entry> parseListLine(std::string_view line, base::SysTime now) {
  line = withoutLineEnd(line);
  if (line.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(line[0]))) return parseWindows(line);
  return parseUnix(line, now);
}

bool namesNoEntry(std::string_view line, bool mlsd) {
  line = withoutLineEnd(line);
  if (line.empty()) return true;
  if (!mlsd) return line.starts_with("total ") && allDigits(line.substr(6));
  std::string facts = base::toLower(line.substr(0, line.find(' ')));
  for (std::string_view self : {"type=cdir", "type=pdir"}) {
    auto at = facts.find(self);
    if (at != std::string::npos && (at == 0 || facts[at - 1] == ';') &&
        (at + self.size() == facts.size() || facts[at + self.size()] == ';'))
      return true;
  }
  return false;
}

std::optional<Entry> parseMlsdLine(std::string_view line) {
  line = withoutLineEnd(line);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 1 >= line.size()) return std::nullopt;
  std::string_view facts = line.substr(0, sp);
  Entry e;
  e.name = std::string(line.substr(sp + 1));
  bool typed = false;
  std::size_t i = 0;
  while (i < facts.size()) {
    std::size_t j = facts.find(';', i);
    if (j == std::string_view::npos) j = facts.size();
    std::string_view fact = facts.substr(i, j - i);
    i = j + 1;
    auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::toLower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      std::string type = base::toLower(value);
      if (type == "cdir" || type == "pdir") return std::nullopt;
      typed = true;
      if (type == "dir")
        e.kind = Entry::Kind::Dir;
      else if (type.find("link") != std::string::npos)
        e.kind = Entry::Kind::Link;
    } else if ((key == "size" || key == "sizd") && sizeDigits(value)) {
      e.size = parseListedSize(value);
    } else if (key == "modify") {
      if (auto t = parseTimeval(value)) {
        e.modTime = *t;
        e.modTimeUnit = kTimevalUnit;
      }
    }
  }
  if (!typed) return std::nullopt;
  return e;
}

std::optional<std::string> parsePwdReply(std::string_view reply) {
  if (!reply.starts_with("257")) return std::nullopt;
  auto open = reply.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = open + 1; i < reply.size(); ++i) {
    if (reply[i] != '"') {
      out += reply[i];
      continue;
    }
    if (i + 1 < reply.size() && reply[i + 1] == '"') {
      out += '"';
      ++i;
      continue;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace ftp

namespace {

using curl::Transfer;

// One folder as its listing gave it (see Session::folder).
struct ListedFolder {
  std::vector<ftp::Entry> entries;
  bool trusted = true;
};

// Calls fn with each line of a listing's body, its line end left out.
template <typename Fn>
void forEachListingLine(std::string_view body, Fn&& fn) {
  while (!body.empty()) {
    auto nl = body.find('\n');
    auto line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

// The final reply line the server sent last ("550 Failed to open file."), if any.
std::string lastReply(const Transfer& t) {
  const auto& lines = t.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& l = *it;
    if (l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
        std::isdigit(static_cast<unsigned char>(l[1])) &&
        std::isdigit(static_cast<unsigned char>(l[2])) && (l.size() == 3 || l[3] == ' '))
      return l;
  }
  return "";
}

int replyCode(const std::string& reply) {
  return reply.size() >= 3 ? std::stoi(reply.substr(0, 3)) : 0;
}

// The server's own refusal when there is one (kind Permission), else the transport's text.
base::Error ftpError(const Transfer& t) {
  std::string reply = lastReply(t);
  base::Error cause = t.failure();
  if (cause.is(base::ErrorKind::Canceled) || cause.is(base::ErrorKind::DeadlineExceeded))
    return cause;
  if (replyCode(reply) < 400) return cause;
  return base::Error(reply, base::ErrorKind::Permission);
}

// A reply the server sent instead of doing what was asked (not a broken connection).
bool refused(const base::Error& e) {
  return e.is(base::ErrorKind::Permission) || e.is(base::ErrorKind::NotExist);
}

// Whether a refusal's own words already say that the path is missing.
bool saysMissing(const base::Error& e) {
  std::string t = base::toLower(e.message());
  for (const char* words : {"no such file", "not found", "does not exist"})
    if (t.find(words) != std::string::npos) return true;
  return false;
}

// The server path of a relative path, below the endpoint's base. A line break in it would end
// the command that carries it and start one of the sender's choosing, so it is refused before
// any command is sent.
base::Result<std::string> serverPath(const Endpoint& ep, std::string_view rel) {
  auto path = curl::joinBelow(ep.Path.empty() ? "/" : ep.Path, rel);
  if (path && base::hasLineBreak(*path))
    return base::fail(fmt::format("invalid path {}: holds a line break", base::quote(*path)),
                      base::ErrorKind::Invalid);
  return path;
}

// The servers whose last listing timed out (it dripped below a listing's pace, or stalled),
// each with that failure. A job step lists a server more than once (the place-marker look, then
// the scan), and each listing would wait out the limit again: for as long as that limit, a
// listing of the same server and account fails at once with the first one's failure, so the
// step ends within one limit.
class DrippingServers {
 public:
  explicit DrippingServers(std::chrono::seconds window) : window_(window) {}

  std::optional<base::Error> recent(const std::string& server) {
    std::lock_guard lock(mu_);
    auto it = failed_.find(server);
    if (it == failed_.end()) return std::nullopt;
    if (base::Clock::now() - it->second.at < window_) return it->second.error;
    failed_.erase(it);
    return std::nullopt;
  }
  void dripped(const std::string& server, const base::Error& error) {
    std::lock_guard lock(mu_);
    failed_.insert_or_assign(server, Failure{base::Clock::now(), error});
  }

 private:
  struct Failure {
    base::Clock::time_point at;
    base::Error error;
  };
  std::chrono::seconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Failure> failed_;
};

// One control connection, logged in, for the length of one operation.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> dial(const base::Context& ctx, const Endpoint& ep,
                                                     const FTPOptions& options,
                                                     DrippingServers* dripping = nullptr) {
    // USER and PASS carry the account as typed: a line break would start a command.
    VN_TRY(checkSentFields(ep));
    auto s = std::unique_ptr<Session>(new Session(ctx, ep, options));
    s->dripping_ = dripping;
    VN_TRY(s->login());
    return s;
  }

  base::Result<std::string> resolve(std::string_view rel) const { return serverPath(ep_, rel); }

  // Sends commands after the login without a transfer; "*" before a command ignores its
  // failure.
  base::Status quote(std::initializer_list<std::string> commands) {
    curl::Slist list;
    for (const auto& c : commands)
      list.append(c);
    return quote(std::move(list));
  }
  base::Status quote(curl::Slist commands) {
    prepare(root());
    curl_easy_setopt(t_->easy(), CURLOPT_NOBODY, 1L);
    t_->setList(CURLOPT_QUOTE, std::move(commands));
    if (!t_->perform()) return std::unexpected(ftpError(*t_));
    return {};
  }

  std::string reply() const { return lastReply(*t_); }

  // The entries of a folder, hidden names included (see folder).
  base::Result<std::vector<ftp::Entry>> list(const std::string& dir) {
    VN_ASSIGN(f, folder(dir));
    return std::move(f.entries);
  }

  // The entries of a folder as its LIST or MLSD gives them, and whether the listing accounts
  // for itself: a name holding a line break splits into lines that may each parse as an entry,
  // so a line that parses to none, or names that differ from the folder's NLST names (which
  // split the same name elsewhere), leave it untrusted.
  base::Result<ListedFolder> folder(const std::string& dir, bool checkNames = false) {
    VN_ASSIGN(body, listing(dir, mlsd_ ? "MLSD" : "LIST -a"));
    ListedFolder out;
    auto now = base::systemNow();
    forEachListingLine(body, [&](std::string_view line) {
      auto e = mlsd_ ? ftp::parseMlsdLine(line) : ftp::parseListLine(line, now);
      if (!e) out.trusted = out.trusted && ftp::namesNoEntry(line, mlsd_);
      if (e && e->name != "." && e->name != "..") out.entries.push_back(std::move(*e));
    });
    if (checkNames && out.trusted) out.trusted = sameNames(dir, out.entries);
    return out;
  }

  // Whether NLST names exactly the entries of a listing; an NLST the server refuses (some
  // answer one of an empty folder with 550) confirms nothing. Hidden names need "-a" on some
  // servers (vsftpd), while others take it for a name (pyftpdlib) or at times refuse it
  // (pure-ftpd: "550 Can't check for file existence") and show hidden names without.
  bool sameNames(const std::string& dir, const std::vector<ftp::Entry>& entries) {
    auto body = listing(dir, "NLST -a");
    if (!body) body = listing(dir, "NLST");
    if (!body) return false;
    std::vector<std::string> listed, named;
    for (const auto& e : entries)
      listed.push_back(e.name);
    forEachListingLine(*body, [&](std::string_view name) {
      if (!name.empty() && name != "." && name != "..") named.emplace_back(name);
    });
    std::sort(listed.begin(), listed.end());
    std::sort(named.begin(), named.end());
    return listed == named;
  }

  // The body of a listing command run in the folder, until the next command. The folder is
  // entered first (CWD): some servers answer a listing of a missing folder with an empty one.
  base::Result<std::string_view> listing(const std::string& dir, const char* command) {
    if (dripping_ != nullptr)
      if (auto failed = dripping_->recent(account())) return std::unexpected(*failed);
    prepare(url(dir, true));
    curl_easy_setopt(t_->easy(), CURLOPT_FTP_FILEMETHOD,
                     static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(t_->easy(), CURLOPT_CUSTOMREQUEST, command);
    t_->paceAsListing();
    if (!t_->perform()) {
      base::Error failed = ftpError(*t_);
      if (dripping_ != nullptr && t_->result() == CURLE_OPERATION_TIMEDOUT)
        dripping_->dripped(account(), failed);
      return std::unexpected(failed);
    }
    // vsftpd ends the listing of a folder it cannot read with a success reply that says so.
    if (std::string last = reply(); base::toLower(last).find("fail") != std::string::npos)
      return base::fail(last, base::ErrorKind::Permission);
    return std::string_view(t_->body());
  }

  // The size of a regular file (SIZE), if the server gives one; reason tells why not.
  std::optional<std::int64_t> size(const std::string& path, std::string* reason = nullptr) {
    if (!quote({"*TYPE I", fmt::format("*SIZE {}", path)})) return std::nullopt;
    std::string r = reply();
    if (reason != nullptr) *reason = r;
    if (replyCode(r) != 213) return std::nullopt;
    try {
      return std::stoll(r.substr(4));
    } catch (...) {
      return std::nullopt;
    }
  }

  // The modification time (MDTM), if the server gives one.
  std::optional<base::SysTime> modTime(const std::string& path) {
    if (!quote({fmt::format("*MDTM {}", path)})) return std::nullopt;
    std::string r = reply();
    if (replyCode(r) != 213) return std::nullopt;
    return ftp::parseTimeval(base::trimSpace(std::string_view(r).substr(3)));
  }

  // Whether a refused path is missing: the nearest folder above it that can be listed lacks
  // the next name. Servers word a 550 freely ("Failed to open file."), so look.
  bool missing(const std::string& path) {
    for (std::string p = base::cleanPath(path); p != "/" && p != "."; p = base::dirName(p)) {
      auto entries = list(base::dirName(p));
      std::string name = base::baseName(p);
      if (entries)
        return std::none_of(entries->begin(), entries->end(),
                            [&](const ftp::Entry& e) { return e.name == name; });
      if (!refused(entries.error())) return false;
    }
    return false;
  }

  // A 550 for a path that is missing gains words that say so (what: "file" or "folder").
  base::Error explain(const base::Error& e, const std::string& path, std::string_view what) {
    if (!e.message().starts_with("550") || saysMissing(e) || !missing(path)) return e;
    return base::Error(fmt::format("{} ({} not found)", e.message(), what),
                       base::ErrorKind::NotExist);
  }

  // Sets up a transfer of the path; the caller adds what it needs and runs it.
  Transfer& transfer(const std::string& path) {
    prepare(url(path, false));
    return *t_;
  }
  std::unique_ptr<Transfer> release() { return std::move(t_); }

 private:
  Session(const base::Context& ctx, const Endpoint& ep, const FTPOptions& options)
      : ep_(ep), t_(Transfer::open(ctx, options.limits)) {
    t_->watchControl();
    std::string mode = ftp::tlsMode(ep.Domain);
    origin_ = fmt::format("{}://{}:{}", mode == "implicit" ? "ftps" : "ftp", curl::urlHost(ep.Host),
                          ftp::port(ep));
    address_ = fmt::format("{}:{}", ep.Host, ftp::port(ep));
    tls_ = mode != "plain";
  }

  base::Status login() {
    prepare(root());
    curl_easy_setopt(t_->easy(), CURLOPT_NOBODY, 1L);
    t_->setList(CURLOPT_QUOTE, curl::Slist{"*FEAT"});
    if (!t_->perform()) {
      if (t_->result() == CURLE_LOGIN_DENIED)
        return std::unexpected(ftpError(*t_).wrap("ftp login"));
      return std::unexpected(ftpError(*t_).wrapf("ftp dial {}", address_));
    }
    bool utf8 = false;
    for (const auto& line : t_->lines()) {
      if (line.empty() || line[0] != ' ') continue;
      std::string feat = base::toUpper(base::trimSpace(line));
      if (feat.starts_with("MLST")) mlsd_ = true;
      if (feat == "UTF8") utf8 = true;
    }
    if (utf8) (void)quote({"*OPTS UTF8 ON"});
    return {};
  }

  std::string root() const { return origin_ + "/%2F/"; }

  // The server and the account on it, as DrippingServers knows them.
  std::string account() const { return origin_ + "\n" + ep_.User; }

  std::string url(const std::string& path, bool dir) const {
    std::string p = path.starts_with("/")
                        ? fmt::format("/%2F{}", curl::percentEncode(path.substr(1), true))
                        : fmt::format("/{}", curl::percentEncode(path, true));
    if (dir && !p.ends_with("/")) p += "/";
    return origin_ + p;
  }

  void prepare(const std::string& u) {
    t_->reset();
    t_->url(u);
    CURL* h = t_->easy();
    curl_easy_setopt(h, CURLOPT_USERNAME, ep_.User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, ep_.Pass.c_str());
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, 30L);
    if (tls_) {
      curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      // TLS 1.2: with 1.3 the server's session tickets sit unread on an upload's data
      // connection, closing it then resets the connection, and the server fails the upload
      // ("426 Failure reading network stream") though every byte was sent.
      curl_easy_setopt(h, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                           static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
  }

  Endpoint ep_;
  std::unique_ptr<Transfer> t_;
  std::string origin_;
  std::string address_;
  bool tls_ = false;
  bool mlsd_ = false;
  DrippingServers* dripping_ = nullptr;
};

class FTPHandler : public Handler,
                   public ResumableReader,
                   public ResumableWriter,
                   public FileSizer,
                   public PathResolver,
                   public FileStater {
 public:
  explicit FTPHandler(FTPOptions options)
      : options_(options), dripping_(options.limits.listingStall) {}

  std::string Name() const override { return "ftp"; }
  base::Status Close() override { return {}; }

  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override {
    VN_ASSIGN(root, serverPath(ep, ""));
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    VN_TRY_WRAP(s->quote({"PWD"}), "ftp pwd");
    if (auto st = s->quote({fmt::format("CWD {}", root)}); !st)
      return std::unexpected(s->explain(st.error(), root, "folder").wrapf("ftp cwd {}", root));
    return {};
  }

  // The folder entered, then the server's own name for where it stands.
  base::Result<std::string> RealPath(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& dir) override {
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    VN_ASSIGN(path, s->resolve(dir));
    VN_TRY_WRAP(s->quote({fmt::format("CWD {}", path), "PWD"}), fmt::format("ftp cwd {}", path));
    auto pwd = ftp::parsePwdReply(s->reply());
    if (!pwd) return base::failf("ftp pwd {}: {}", path, s->reply());
    return *pwd;
  }

  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override {
    if (auto root = serverPath(ep, ""); !root) return std::unexpected(root.error());
    VN_ASSIGN(s, Session::dial(ctx, ep, options_, &dripping_));
    Listing out;
    WalkBounds bounds;
    VN_TRY(walk(*s, "", bounds, out));
    return out;
  }

  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override {
    auto path = serverPath(ep, dir);
    if (!path) return std::unexpected(path.error().wrap("ftp list"));
    VN_ASSIGN(s, Session::dial(ctx, ep, options_, &dripping_));
    auto entries = s->list(*path);
    if (!entries)
      return std::unexpected(s->explain(entries.error(), *path, "folder").wrap("ftp list"));
    std::vector<FileInfo> out;
    for (auto& e : *entries) {
      if (isUnsafeName(e.name)) continue;
      out.push_back({e.name, e.size, e.modTime, e.kind == ftp::Entry::Kind::Dir, e.modTimeUnit});
    }
    return out;
  }

  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override {
    return retrieve(ctx, ep, path, 0, false);
  }

  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& path, std::int64_t offset) override {
    return retrieve(ctx, ep, path, offset, true);
  }

  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t) override {
    return store(ctx, ep, path, src, 0, false);
  }

  base::Status WriteFileAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                           base::Reader& src, std::int64_t offset, std::int64_t) override {
    return store(ctx, ep, path, src, offset, true);
  }

  base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) override {
    auto p = serverPath(ep, path);
    if (!p) return 0;
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    return s->size(*p).value_or(0);
  }

  // SIZE and MDTM; a refused SIZE is a missing file when the folder above lacks the name.
  base::Result<std::optional<FileState>> StatFile(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& path) override {
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    auto p = s->resolve(path);
    if (!p) return std::unexpected(p.error().wrapf("ftp stat {}", path));
    std::string reply;
    auto size = s->size(*p, &reply);
    if (!size && replyCode(reply) == 550 && s->missing(*p)) return std::nullopt;
    if (!size) return base::failf("ftp stat {}: {}", *p, reply.empty() ? "no answer" : reply);
    return FileState{.Size = *size,
                     .ModTime = s->modTime(*p).value_or(base::SysTime{}),
                     .ModTimeUnit = ftp::kTimevalUnit};
  }

  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override {
    auto p = serverPath(ep, path);
    if (!p) return std::unexpected(p.error().wrapf("ftp delete {}", path));
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    VN_TRY_WRAP(s->quote({fmt::format("DELE {}", *p)}), fmt::format("ftp delete {}", *p));
    if (replyCode(s->reply()) != 250) return base::failf("ftp delete {}: {}", *p, s->reply());
    return {};
  }

  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override {
    auto p = serverPath(ep, path);
    if (!p) return std::unexpected(p.error().wrapf("ftp mkdir {}", path));
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    // Every level from the top; refusals (most often "exists") are passed over.
    std::vector<std::string> levels;
    for (std::string cur = *p; cur != "/" && cur != "."; cur = base::dirName(cur))
      levels.insert(levels.begin(), cur);
    curl::Slist commands;
    for (const auto& level : levels)
      commands.append(fmt::format("*MKD {}", level));
    if (!commands.empty()) (void)s->quote(std::move(commands));
    return {};
  }

 private:
  // Depth first. The base must list; a sub-folder the server refuses to list is left out, named
  // with the server's refusal (see skipUnreadableFolder), while a broken connection fails it.
  // In a folder whose listing does not account for itself (see Session::folder) only what a
  // name's own answer confirms makes a row: a file by its SIZE and MDTM, a folder by being
  // entered, so that neither a skip as unchanged nor a mirror's delete rests on a line that a
  // name with a line break made up. confirmed is false for a folder such a listing named.
  static base::Status walk(Session& s, const std::string& rel, WalkBounds& bounds, Listing& out,
                           bool confirmed = true) {
    VN_TRY(WalkBounds::checkDepth(rel));
    VN_ASSIGN(dir, s.resolve(rel));
    auto folder = s.folder(dir, true);
    if (!folder && !rel.empty() && refused(folder.error())) {
      if (!confirmed) {
        out.complete = false;
        return {};
      }
      skipUnreadableFolder(out, rel,
                           s.explain(folder.error(), dir, "folder").wrapf("ftp list {}", dir));
      return {};
    }
    if (!folder)
      return std::unexpected(s.explain(folder.error(), dir, "folder").wrapf("ftp list {}", dir));
    VN_TRY(bounds.countEntries(folder->entries.size(), dir));
    bool trusted = folder->trusted;
    std::unordered_set<std::string> looked;
    for (auto& e : folder->entries) {
      if (!trusted && !looked.insert(e.name).second) continue;
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (isUnsafeName(e.name)) {
        if (trusted) out.skipped.push_back({child, e.size, std::string(kUnsafePathReason)});
      } else if (e.kind == ftp::Entry::Kind::Dir) {
        VN_TRY(walk(s, child, bounds, out, trusted));
      } else if (e.kind == ftp::Entry::Kind::Link || !trusted) {
        addByOwnAnswer(s, dir + "/" + e.name, child, e, trusted, out);
      } else {
        addListedFile(out, {child, e.size, e.modTime, false, e.modTimeUnit});
      }
    }
    return {};
  }

  // A file by its own answers to SIZE and MDTM. A link, which a listing gives by its own size,
  // is copied as the file it points to, or skipped when the server gives no size for it (a
  // folder, a broken link). An entry of an untrusted listing that no answer confirms makes no
  // row; one the server could not answer for leaves the listing incomplete, so no mirror
  // clean-up trusts it.
  static void addByOwnAnswer(Session& s, const std::string& path, const std::string& child,
                             const ftp::Entry& e, bool trusted, Listing& out) {
    std::string reply;
    auto size = s.size(path, &reply);
    bool missing = replyCode(reply) == 550;
    if (!size && !trusted) {
      if (!missing) out.complete = false;
      return;
    }
    if (!size) {
      std::string reason =
          missing ? "link target is not a regular file" : "link target size unknown";
      out.skipped.push_back({child, e.size, std::move(reason)});
      return;
    }
    auto time = s.modTime(path);
    if (!time && !trusted) {
      out.complete = false;
      return;
    }
    addListedFile(out, {child, *size, time.value_or(e.modTime), false,
                        time ? ftp::kTimevalUnit : e.modTimeUnit});
  }

  base::Result<ReaderPtr> retrieve(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path, std::int64_t offset, bool at) const {
    auto where = [&](const std::string& p) {
      return at ? fmt::format("ftp retr-from {} at {}", p, offset) : fmt::format("ftp retr {}", p);
    };
    auto p = serverPath(ep, path);
    if (!p) return std::unexpected(p.error().wrap(where(path)));
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    Transfer& t = s->transfer(*p);
    if (offset != 0) curl_easy_setopt(t.easy(), CURLOPT_RESUME_FROM_LARGE, curl_off_t{offset});
    if (!t.start()) return std::unexpected(s->explain(ftpError(t), *p, "file").wrap(where(*p)));
    return std::make_unique<curl::TransferReader>(s->release());
  }

  base::Status store(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                     base::Reader& src, std::int64_t offset, bool at) const {
    auto where = [&](const std::string& p) {
      return at ? fmt::format("ftp stor-from {} at {}", p, offset) : fmt::format("ftp stor {}", p);
    };
    auto p = serverPath(ep, path);
    if (!p) return std::unexpected(p.error().wrap(where(path)));
    VN_ASSIGN(s, Session::dial(ctx, ep, options_));
    Transfer& t = s->transfer(*p);
    curl_easy_setopt(t.easy(), CURLOPT_UPLOAD, 1L);
    t.source(&src);
    // REST before STOR writes from the offset; curl's own resume would skip input bytes.
    if (offset != 0) t.setList(CURLOPT_PREQUOTE, curl::Slist{fmt::format("REST {}", offset)});
    if (!t.perform()) return std::unexpected(ftpError(t).wrap(where(*p)));
    return {};
  }

  FTPOptions options_;
  DrippingServers dripping_;
};

}  // namespace

std::shared_ptr<Handler> NewFTP(FTPOptions options) {
  return std::make_shared<FTPHandler>(options);
}

std::shared_ptr<Handler> NewFTP() {
  return NewFTP(FTPOptions{});
}

}  // namespace varnel::protocol
