/*
 * Ties key names to typed pointers into Config and converts raw values to the type behind the
 * pointer. decode in load.cpp walks keys(), uses envName to look for an override and passes the
 * chosen text or TOML value to assign. assign picks setInt, setBool or setText by the pointer's
 * type. These write the field only when the conversion succeeds; otherwise the field keeps its
 * value and the error names the key and what was read.
 */
#include "internal/config/fields.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/strings.hpp"

namespace varnel::config::detail {

namespace {

// Each instantiation is a plain function whose address fits in Key::field. The field's own type
// picks the variant alternative at compile time: ref<&C::Server, &Srv::Port> returns an int*, so a
// field of a type that FieldRef lacks does not compile.
template <auto Section, auto Field>
FieldRef ref(Config& cfg) {
  return &(cfg.*Section.*Field);
}

using C = Config;
using Srv = ServerConfig;
using Db = DatabaseConfig;
using Lg = LoggingConfig;
using Sec = SecurityConfig;
using Tr = TransferConfig;
using Nt = NotifyConfig;

// Names must be in lower case, because file keys are lowered before the lookup, and a key not
// listed here is ignored in the file. decode follows this order, so with several bad values the
// first one listed is reported. The flag is false for fields that setDefaults leaves empty.
constexpr std::array kKeys{
    Key{"server.host", true, ref<&C::Server, &Srv::Host>},
    Key{"server.port", true, ref<&C::Server, &Srv::Port>},
    Key{"server.tls", true, ref<&C::Server, &Srv::TLS>},
    Key{"server.cert_file", true, ref<&C::Server, &Srv::CertFile>},
    Key{"server.key_file", true, ref<&C::Server, &Srv::KeyFile>},
    Key{"database.path", true, ref<&C::Database, &Db::Path>},
    Key{"database.migrations_path", true, ref<&C::Database, &Db::MigrationsPath>},
    Key{"database.max_open_conns", true, ref<&C::Database, &Db::MaxOpenConns>},
    Key{"logging.level", true, ref<&C::Logging, &Lg::Level>},
    Key{"logging.pretty", true, ref<&C::Logging, &Lg::Pretty>},
    Key{"logging.max_size_mb", true, ref<&C::Logging, &Lg::MaxSizeMB>},
    Key{"logging.max_backups", true, ref<&C::Logging, &Lg::MaxBackups>},
    Key{"security.session_lifetime", true, ref<&C::Security, &Sec::SessionLifetime>},
    Key{"security.rate_limit_per_min", true, ref<&C::Security, &Sec::RateLimitPerMin>},
    Key{"security.lockout_minutes", true, ref<&C::Security, &Sec::LockoutMinutes>},
    Key{"security.csrf_token_length", true, ref<&C::Security, &Sec::CSRFTokenLength>},
    Key{"security.argon2_memory_kb", true, ref<&C::Security, &Sec::Argon2Memory>},
    Key{"security.argon2_time", true, ref<&C::Security, &Sec::Argon2Time>},
    Key{"security.argon2_threads", true, ref<&C::Security, &Sec::Argon2Threads>},
    Key{"transfer.max_parallel_jobs", true, ref<&C::Transfer, &Tr::MaxParallelJobs>},
    Key{"transfer.max_parallel_streams", true, ref<&C::Transfer, &Tr::MaxParallelStreams>},
    Key{"transfer.chunk_size_kb", true, ref<&C::Transfer, &Tr::ChunkSizeKB>},
    Key{"transfer.bandwidth_limit_mbps", true, ref<&C::Transfer, &Tr::BandwidthLimitMBps>},
    Key{"transfer.retry_max_attempts", true, ref<&C::Transfer, &Tr::RetryMaxAttempts>},
    Key{"transfer.retry_base_delay_sec", true, ref<&C::Transfer, &Tr::RetryBaseDelaySec>},
    Key{"transfer.conflict_policy", true, ref<&C::Transfer, &Tr::ConflictPolicy>},
    Key{"transfer.temp_dir", true, ref<&C::Transfer, &Tr::TempDir>},
    Key{"transfer.priority_ratio", true, ref<&C::Transfer, &Tr::PriorityRatio>},
    Key{"transfer.max_bandwidth_mbps", true, ref<&C::Transfer, &Tr::MaxBandwidthMBps>},
    Key{"notify.enabled", true, ref<&C::Notify, &Nt::Enabled>},
    Key{"notify.smtp_host", false, ref<&C::Notify, &Nt::SMTPHost>},
    Key{"notify.smtp_port", true, ref<&C::Notify, &Nt::SMTPPort>},
    Key{"notify.smtp_user", false, ref<&C::Notify, &Nt::SMTPUser>},
    Key{"notify.smtp_pass", false, ref<&C::Notify, &Nt::SMTPPass>},
    Key{"notify.from_address", false, ref<&C::Notify, &Nt::FromAddress>},
    Key{"notify.to_address", false, ref<&C::Notify, &Nt::ToAddress>},
    Key{"notify.webhook_url", false, ref<&C::Notify, &Nt::WebhookURL>},
};

// Quotes tell a text from a number in messages: the text "300" is shown with them, the integer 300
// without. Arrays, tables and dates show only their type, as in "value of type array".
std::string shown(const Raw& raw) {
  struct {
    std::string operator()(const std::string& s) const { return base::quote(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Other& o) const { return "of type " + o.type; }
  } visitor;
  return std::visit(visitor, raw);
}

// The callers share this wording; setInt adds the range note to it.
base::Error cannotParse(const Key& key, const Raw& raw, std::string_view as) {
  return base::Error(fmt::format("cannot parse {} value {} as {}", key.name, shown(raw), as),
                     base::ErrorKind::Invalid);
}

// Takes decimal text only and needs all of it used up: "80x" stops at the x and fails, as does a
// number beyond 64 bits. Empty text counts as 0.
bool parseInt(std::string_view text, std::int64_t& out) {
  if (text.empty()) {
    out = 0;
    return true;
  }
  // from_chars accepts a minus sign but no plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Compares with fixed spellings, so "yes" or "tRUE" is refused. Empty text is false, and out is
// untouched when nothing matches.
bool parseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

// Gives the shortest digits that read back as the same number, without an exponent: 2.50 becomes
// "2.5" and 1024.0 becomes "1024". The largest double has 309 digits before the point, which the
// buffer holds.
std::string floatText(double d) {
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf.data(), end);
}

// Every number field goes through a 64-bit integer first.
base::Result<std::int64_t> toInt(const Key& key, const Raw& raw) {
  // Text that does not parse leaves the chain and meets the same error as arrays and tables at the
  // end. A float loses its fraction, so 2.9 gives 2.
  if (auto* s = std::get_if<std::string>(&raw)) {
    std::int64_t v = 0;
    if (parseInt(*s, v)) return v;
  } else if (auto* i = std::get_if<std::int64_t>(&raw)) {
    return *i;
  } else if (auto* d = std::get_if<double>(&raw)) {
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (std::isfinite(*d) && std::abs(*d) < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
  } else if (auto* b = std::get_if<bool>(&raw)) {
    return *b ? 1 : 0;
  }
  return std::unexpected(cannotParse(key, raw, "integer"));
}

template <typename T>
base::Status setInt(const Key& key, const Raw& raw, T* field) {
  auto v = toInt(key, raw);
  if (!v) return std::unexpected(v.error());
  // Checks in 64 bits before narrowing, since the cast would silently turn 300 into 44 in an 8-bit
  // field. The limits of the field types used here all fit in a signed 64-bit integer.
  if (*v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      *v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return base::fail(
        cannotParse(key, raw, std::is_signed_v<T> ? "integer" : "unsigned integer").message() +
        ": value out of range");
  *field = static_cast<T>(*v);
  return {};
}

// Numbers count as true unless they are zero; text must be one of parseBool's spellings.
base::Status setBool(const Key& key, const Raw& raw, bool* field) {
  if (auto* s = std::get_if<std::string>(&raw)) {
    if (parseBool(*s, *field)) return {};
  } else if (auto* b = std::get_if<bool>(&raw)) {
    *field = *b;
    return {};
  } else if (auto* i = std::get_if<std::int64_t>(&raw)) {
    *field = *i != 0;
    return {};
  } else if (auto* d = std::get_if<double>(&raw)) {
    *field = *d != 0;
    return {};
  }
  return base::fail(cannotParse(key, raw, "boolean"));
}

// Scalars of every kind have a text form, so only arrays, tables and dates fail here.
base::Status setText(const Key& key, const Raw& raw, std::string* field) {
  if (auto* s = std::get_if<std::string>(&raw)) {
    *field = *s;
  } else if (auto* i = std::get_if<std::int64_t>(&raw)) {
    *field = std::to_string(*i);
  } else if (auto* b = std::get_if<bool>(&raw)) {
    field->assign(1, *b ? '1' : '0');  // not "1"/"0": g++ 12 warns falsely at -O3
  } else if (auto* d = std::get_if<double>(&raw)) {
    *field = floatText(*d);
  } else {
    return base::fail(cannotParse(key, raw, "text"));
  }
  return {};
}

}  // namespace

// The view stays valid for the whole run, because the table is a constant with static lifetime.
std::span<const Key> keys() {
  return kKeys;
}

// The dot and the underscore end up the same: "transfer.temp_dir" gives
// "VARNEL_TRANSFER_TEMP_DIR". Two keys that differ only in these would share one variable.
std::string envName(std::string_view key) {
  std::string name = "VARNEL_" + base::toUpper(key);
  for (auto& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// The visitor needs an overload for each alternative of FieldRef; a type added there without one
// here stops the build. The four integer types share setInt, which takes its limits from the
// pointer's type.
base::Status assign(const Key& key, const Raw& raw, Config& cfg) {
  struct {
    const Key& key;
    const Raw& raw;
    base::Status operator()(int* f) const { return setInt(key, raw, f); }
    base::Status operator()(std::int64_t* f) const { return setInt(key, raw, f); }
    base::Status operator()(std::uint32_t* f) const { return setInt(key, raw, f); }
    base::Status operator()(std::uint8_t* f) const { return setInt(key, raw, f); }
    base::Status operator()(bool* f) const { return setBool(key, raw, f); }
    base::Status operator()(std::string* f) const { return setText(key, raw, f); }
  } visitor{key, raw};
  // key.field(cfg) yields a pointer into the caller's cfg, so the value lands there directly.
  return std::visit(visitor, key.field(cfg));
}

}  // namespace varnel::config::detail
