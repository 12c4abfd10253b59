#pragma once

// The configuration: varnel.toml, VARNEL_* environment overrides and defaults, read once at
// start into these plain structs.

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"

namespace varnel::config {

struct ServerConfig {
  std::string Host = "127.0.0.1";
  int Port = 8443;
  bool TLS = true;
  std::string CertFile;
  std::string KeyFile;
};

struct DatabaseConfig {
  std::string Path;
  std::string MigrationsPath = "internal/database/migrations";
  int MaxOpenConns = 1;
};

struct LoggingConfig {
  std::string Level = "info";
  bool Pretty = false;
  int MaxSizeMB = 50;
  int MaxBackups = 7;
};

struct SecurityConfig {
  std::string SessionLifetime = "24h";
  int RateLimitPerMin = 5;
  int LockoutMinutes = 15;
  int CSRFTokenLength = 32;
  std::uint32_t Argon2Memory = 65536;
  std::uint32_t Argon2Time = 3;
  std::uint8_t Argon2Threads = 4;
};

// Shared by pointer with the engine and the bandwidth manager; PriorityRatio and
// MaxBandwidthMBps change at run time under the bandwidth manager's lock.
struct TransferConfig {
  int MaxParallelJobs = 2;
  int MaxParallelStreams = 4;
  int ChunkSizeKB = 1024;
  std::int64_t BandwidthLimitMBps = 0;
  int RetryMaxAttempts = 3;
  int RetryBaseDelaySec = 30;
  std::string ConflictPolicy = "skip";
  std::string TempDir;
  int PriorityRatio = 80;
  std::int64_t MaxBandwidthMBps = 0;
};

struct NotifyConfig {
  bool Enabled = false;
  std::string SMTPHost;
  int SMTPPort = 587;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string FromAddress;
  std::string ToAddress;
  std::string WebhookURL;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  LoggingConfig Logging;
  SecurityConfig Security;
  TransferConfig Transfer;
  NotifyConfig Notify;
};

// Defaults < varnel.toml < VARNEL_* environment; creates the folders the result names.
// The file is `path` when given, else the first varnel.toml in ".", "./configs" and the data
// folder. Errors: "reading config: ...", "parsing config: ...", "creating directories: ...".
base::Result<Config> Load(const std::string& path);
// The per-user data folder (computed only; nothing is created).
std::string DataDir();
// Resets every key to its default; the paths lie in the data folder.
void setDefaults(Config& cfg);
// Makes the database's folder and transfer.temp_dir (0750), skipping "" and ".".
base::Status ensureDirectories(const Config& cfg);

// Build-time values.
extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildTime;
// The toolchain named by the build, else the compiler's own version text.
std::string ToolchainVersion();

// "1.2.0 (commit: 3b2d646, built: 2026-04-24T22:28:35Z)"
std::string VersionString();
// The six-line version block on standard output.
void PrintVersion();

}  // namespace varnel::config
