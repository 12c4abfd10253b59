#include "internal/base/io_buffer.hpp"

#include <array>
#include <new>
#include <utility>

namespace varnel::base {

namespace {

constexpr std::align_val_t kAlignment{4096};

// Smaller buffers come from the allocator's free lists already; a thread keeps a few blocks,
// enough for one copy's reader and writer, and never more than kCachedBytes.
constexpr std::size_t kMinCached = 64 << 10;
constexpr std::size_t kCachedBytes = 8 << 20;

std::byte* allocate(std::size_t size) {
  return static_cast<std::byte*>(::operator new[](size, kAlignment));
}

void release(std::byte* p) {
  ::operator delete[](p, kAlignment);
}

class BlockCache {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    gone = true;
    for (auto& b : blocks_)
      if (b.data != nullptr) release(b.data);
  }

  // Set once the thread's cache is destroyed: a buffer freed later in the thread's exit goes
  // straight back to the allocator.
  static thread_local bool gone;

  std::byte* take(std::size_t size) {
    for (auto& b : blocks_) {
      if (b.data == nullptr || b.size != size) continue;
      bytes_ -= size;
      return std::exchange(b.data, nullptr);
    }
    return nullptr;
  }

  bool keep(std::byte* p, std::size_t size) {
    if (size < kMinCached || bytes_ + size > kCachedBytes) return false;
    for (auto& b : blocks_) {
      if (b.data != nullptr) continue;
      b = {p, size};
      bytes_ += size;
      return true;
    }
    return false;
  }

 private:
  struct Block {
    std::byte* data = nullptr;
    std::size_t size = 0;
  };
  std::array<Block, 4> blocks_{};
  std::size_t bytes_ = 0;
};

thread_local bool BlockCache::gone = false;

BlockCache* cache() {
  thread_local BlockCache c;
  return BlockCache::gone ? nullptr : &c;
}

}  // namespace

IoBuffer::IoBuffer(std::size_t size) : data_(nullptr), size_(size) {
  if (auto* c = cache()) data_ = c->take(size);
  if (data_ == nullptr) data_ = allocate(size);
}

IoBuffer::~IoBuffer() {
  if (data_ == nullptr) return;
  auto* c = cache();
  if (c == nullptr || !c->keep(data_, size_)) release(data_);
}

IoBuffer::IoBuffer(IoBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

IoBuffer& IoBuffer::operator=(IoBuffer&& other) noexcept {
  if (this == &other) return *this;
  IoBuffer old(std::move(*this));  // freed on the way out
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

}  // namespace varnel::base
