/*
 * Passes reads on to an inner reader and holds the running byte count against a limit, with
 * begin() run ahead of either way of taking bytes.
 */
#include "internal/transfer/engine/source_reader.hpp"

#include <fmt/format.h>

namespace varnel::transfer {

SourceReader::SourceReader(base::Reader& inner, std::int64_t limit, std::int64_t listed,
                           std::function<void()> onBegun, std::atomic<std::int64_t>* live)
    : inner_(inner), limit_(limit), listed_(listed), onBegun_(std::move(onBegun)), live_(live) {}

void SourceReader::add(std::int64_t n) {
  count_ += n;
  if (live_ != nullptr) live_->fetch_add(n);
}

void SourceReader::forget() {
  if (live_ != nullptr) live_->fetch_sub(count_);
}

void SourceReader::begin() {
  if (begun_) return;
  begun_ = true;
  if (onBegun_) onBegun_();
}

base::Result<std::size_t> SourceReader::read(std::span<std::byte> buf) {
  begin();
  if (overran()) return std::unexpected(overrunError());
  auto n = inner_.read(buf);
  if (!n) return n;
  // Measured against what is left, so a read may end exactly at the limit: with limit 10 and count
  // 8, 2 bytes pass and 3 fail. The failed bytes are never counted, hence the flag.
  if (static_cast<std::int64_t>(*n) > limit_ - count_) {
    overran_ = true;
    return std::unexpected(overrunError());
  }
  add(static_cast<std::int64_t>(*n));
  return n;
}

int SourceReader::fd() const {
  return overran() ? -1 : inner_.fd();
}

// These bytes have already moved, so they count even past the limit.
void SourceReader::consumed(std::uint64_t n) {
  begin();
  inner_.consumed(n);
  add(static_cast<std::int64_t>(n));
}

base::Error SourceReader::overrunError() const {
  return base::Error(fmt::format("size mismatch: more than {} bytes", listed_));
}

}  // namespace varnel::transfer
