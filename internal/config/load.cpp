#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/config.hpp"
#include "internal/config/fields.hpp"

namespace varnel::config {

namespace {

constexpr std::string_view kFileName = "varnel.toml";

// Keys in lower case, as "section.key"; the nodes live as long as the parsed table.
using FileValues = std::map<std::string, const toml::node*, std::less<>>;

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first of ".", "./configs" and the data folder that holds the file; empty when none does.
std::string searchFile() {
  for (const auto& dir : {std::string("."), std::string("./configs"), DataDir()}) {
    auto path = base::joinPath({dir, kFileName});
    if (isFile(path)) return path;
  }
  return "";
}

base::Result<toml::table> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::errnoError(errno ? errno : EIO, "open " + path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return base::fail(base::errnoError(EISDIR, "read " + path));
  try {
    return toml::parse(in, path);
  } catch (const toml::parse_error& e) {
    return base::failf("toml: line {}, column {}: {}", e.source().begin.line,
                       e.source().begin.column, e.description());
  }
}

FileValues flatten(const toml::table& root) {
  FileValues values;
  for (const auto& [section, node] : root) {
    const auto* table = node.as_table();
    if (!table) continue;
    for (const auto& [key, value] : *table) {
      values.emplace(base::toLower(section.str()) + "." + base::toLower(key.str()), &value);
    }
  }
  return values;
}

detail::Raw rawOf(const toml::node& node) {
  if (auto s = node.value_exact<std::string>()) return *s;
  if (auto i = node.value_exact<std::int64_t>()) return *i;
  if (auto d = node.value_exact<double>()) return *d;
  if (auto b = node.value_exact<bool>()) return *b;
  std::ostringstream type;
  type << node.type();
  return detail::Other{type.str()};
}

// Set and non-empty; an empty variable counts as unset.
std::optional<std::string> envValue(std::string_view key) {
  const char* value = std::getenv(detail::envName(key).c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

base::Status decode(const FileValues& file, Config& cfg) {
  for (const auto& key : detail::keys()) {
    auto inFile = file.find(key.name);
    bool present = inFile != file.end();
    if (key.hasDefault || present) {
      if (auto env = envValue(key.name)) {
        VN_TRY(detail::assign(key, *env, cfg));
        continue;
      }
    }
    if (present) VN_TRY(detail::assign(key, rawOf(*inFile->second), cfg));
  }
  return {};
}

// A session ends at the sign-in time plus the lifetime, and its cookie's Max-Age counts the
// lifetime in seconds: ten years stays far inside what both can hold.
constexpr std::chrono::hours kMaxSessionLifetime{24 * 365 * 10};

// Text that is no duration is left to the server, which warns and takes 24 hours.
base::Status checkSessionLifetime(const Config& cfg) {
  auto lifetime = base::parseDuration(cfg.Security.SessionLifetime);
  if (!lifetime || *lifetime <= kMaxSessionLifetime) return {};
  return base::failf("security.session_lifetime value {} is out of range: at most {}h",
                     base::quote(cfg.Security.SessionLifetime), kMaxSessionLifetime.count());
}

}  // namespace

void setDefaults(Config& cfg) {
  cfg = Config{};
  auto dir = DataDir();
  cfg.Server.CertFile = base::joinPath({dir, "tls", "cert.pem"});
  cfg.Server.KeyFile = base::joinPath({dir, "tls", "key.pem"});
  cfg.Database.Path = base::joinPath({dir, "varnel.db"});
  cfg.Transfer.TempDir = base::joinPath({dir, "tmp"});
}

base::Result<Config> Load(const std::string& path) {
  Config cfg;
  setDefaults(cfg);

  auto file = path.empty() ? searchFile() : path;
  toml::table table;
  if (!file.empty()) {
    auto read = readFile(file);
    if (!read) return std::unexpected(read.error().wrap("reading config"));
    table = std::move(*read);
  }

  VN_TRY_WRAP(decode(flatten(table), cfg), "parsing config");
  VN_TRY_WRAP(checkSessionLifetime(cfg), "parsing config");
  VN_TRY_WRAP(ensureDirectories(cfg), "creating directories");
  return cfg;
}

}  // namespace varnel::config
