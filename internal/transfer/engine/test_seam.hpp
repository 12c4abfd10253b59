#pragma once

// Test builds only (VARNEL_TEST_SEAMS, set for Debug builds): points where the engine can be
// held while a file that an environment variable names exists, so a test can stop a real
// server at a chosen step. Release builds have none of this.
#ifdef VARNEL_TEST_SEAMS

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "internal/base/context.hpp"

namespace varnel::transfer::seam {

// Each copy waits before it opens its destination.
inline constexpr const char* kHoldWrites = "VARNEL_TEST_HOLD_WRITES";
// Each move waits once its copy is whole, before it looks at its source and deletes it.
inline constexpr const char* kHoldDeletes = "VARNEL_TEST_HOLD_DELETES";
// No file-row change is written, and the worker pool waits before its last progress write.
inline constexpr const char* kHoldRows = "VARNEL_TEST_HOLD_ROWS";

inline bool held(const char* variable) {
  const char* path = std::getenv(variable);
  std::error_code ec;
  return path != nullptr && *path != '\0' && std::filesystem::exists(path, ec);
}

inline void holdWhile(const base::Context& ctx, const char* variable) {
  while (held(variable) && base::sleepFor(ctx, std::chrono::milliseconds(20))) {
  }
}

}  // namespace varnel::transfer::seam

#endif
