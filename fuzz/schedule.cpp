// Schedule expressions: matching against a moment taken from the input, the description the
// pages show, and a trigger node's configuration.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/scheduler/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = varnel::scheduler;
  s::CronTime t;
  if (size >= 5) {
    t.minute = data[0] % 60;
    t.hour = data[1] % 24;
    t.day = 1 + data[2] % 31;
    t.month = 1 + data[3] % 12;
    t.weekday = data[4] % 7;
    data += 5;
    size -= 5;
  }
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  (void)s::cronMatches(expr, t);
  (void)s::DescribeCron(expr);
  (void)s::extractSchedule(expr);
  return 0;
}
