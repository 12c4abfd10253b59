// The backup file's header checks and the configuration document sealed inside it. The
// passphrase key (Argon2id, 64 MiB) is derived only once a header passes, so inputs here stay
// below it; the document reader gets the bytes themselves, as an opened file would give them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/backup/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = varnel::backup::Unmarshal(bytes);
  if (!doc) return 0;
  // What was read is written again and reads back the same.
  auto text = varnel::backup::Marshal(*doc);
  if (!text) return 0;
  auto again = varnel::backup::Unmarshal(*text);
  if (!again || !(*again == *doc)) __builtin_trap();
  return 0;
}
