#pragma once

#include "internal/config/config.hpp"

namespace varnel::log {

// Sets the process-wide level from logging.level and the writer: JSON lines on stderr, or
// the console form on stdout with the dev flag or logging.pretty.
void initLogging(const config::Config& cfg, bool dev);

}  // namespace varnel::log
