/*
 * Applies the configured level first, then picks a format and stream together; either dev or
 * Pretty alone selects the console.
 */
#include "internal/log/setup.hpp"

#include "internal/log/log.hpp"

namespace varnel::log {

void initLogging(const config::Config& cfg, bool dev) {
  setLevel(parseLevel(cfg.Logging.Level));
  if (dev || cfg.Logging.Pretty) {
    setOutput(Format::Console, stdoutSink());
  } else {
    setOutput(Format::Json, stderrSink());
  }
}

}  // namespace varnel::log
