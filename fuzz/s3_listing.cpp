// One page of an S3 ListObjectsV2 answer, as a server sends it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/s3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)varnel::protocol::s3::parseListing(body);
  return 0;
}
