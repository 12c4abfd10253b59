/*
 * Moves byte streams through the Reader and Writer interfaces and gives each an in-memory form
 * over a string. Both loops end when a read gives 0 bytes and hand a failed read to the caller as
 * their own error.
 */
#include "internal/base/io.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/io_buffer.hpp"

namespace varnel::base {

Result<std::uint64_t> copy(const Context& ctx, Writer& dst, Reader& src, std::size_t bufferSize) {
  IoBuffer buf(bufferSize);
  std::uint64_t total = 0;
  for (;;) {
    VN_TRY(ctx.err());
    auto n = src.read(buf.span());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    // Only the first *n bytes came from this read; the rest of the buffer is old or unset memory.
    VN_TRY(dst.write(std::span<const std::byte>(buf.data(), *n)));
    total += *n;
  }
}

Result<std::string> readAll(Reader& src) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = src.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Result<std::size_t> StringReader::read(std::span<std::byte> buf) {
  // Once pos_ reaches the end this is 0, the end of the stream.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status StringWriter::write(std::span<const std::byte> data) {
  data_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

}  // namespace varnel::base
