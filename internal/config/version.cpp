/*
 * Builds the text that tells which build is running. The version macros come from the build
 * command or fall back to the placeholders below, and the target's predefined macros pick the OS
 * and architecture names at compile time. PrintVersion and VersionString only format these
 * constants, so neither can change at run time.
 */
#include <cstdio>

#include <fmt/format.h>

#include "internal/config/config.hpp"

#ifndef VARNEL_VERSION
#define VARNEL_VERSION "dev"
#endif
#ifndef VARNEL_COMMIT
#define VARNEL_COMMIT "unknown"
#endif
#ifndef VARNEL_BUILD_TIME
#define VARNEL_BUILD_TIME "unknown"
#endif
#ifndef VARNEL_TOOLCHAIN
#define VARNEL_TOOLCHAIN "unknown"
#endif

namespace varnel::config {

namespace {

#if defined(_WIN32)
constexpr const char* kOS = "windows";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__linux__)
constexpr const char* kOS = "linux";
#else
constexpr const char* kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

const char* const Version = VARNEL_VERSION;
const char* const Commit = VARNEL_COMMIT;
const char* const BuildTime = VARNEL_BUILD_TIME;

std::string ToolchainVersion() {
  std::string named = VARNEL_TOOLCHAIN;
#if defined(__clang__)
  // The fallback word counts as unset, just like an empty macro. Clang's __VERSION__ already names
  // the compiler, while GCC's is a bare number and gets "GNU " in front.
  if (named.empty() || named == "unknown") return __VERSION__;
#else
  if (named.empty() || named == "unknown") return "GNU " __VERSION__;
#endif
  return named;
}

std::string VersionString() {
  return fmt::format("{} (commit: {}, built: {})", Version, Commit, BuildTime);
}

void PrintVersion() {
  fmt::print(
      "Varnel Handler\n"
      "  Version:  {}\n"
      "  Commit:   {}\n"
      "  Built:    {}\n"
      "  Compiler: {}\n"
      "  OS/Arch:  {}/{}\n",
      Version, Commit, BuildTime, ToolchainVersion(), kOS, kArch);
  // Stdout is fully buffered when it is a pipe or file; flushing hands the text over before the
  // caller goes on.
  std::fflush(stdout);
}

}  // namespace varnel::config
