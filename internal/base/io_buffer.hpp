#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace varnel::base {

// A buffer that reads from files and sockets fill: page-aligned and not zeroed. The kernel copies
// into memory that starts off a cache line several times slower on some processors (a 1 MiB
// heap block starts 16 bytes past a page), and a buffer that is not zeroed counts against the
// process only for the pages used.
class IoBuffer {
 public:
  static constexpr std::align_val_t kAlignment{4096};

  explicit IoBuffer(std::size_t size)
      : data_(static_cast<std::byte*>(::operator new[](size, kAlignment))), size_(size) {}

  std::byte* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::byte> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::byte* p) const { ::operator delete[](p, kAlignment); }
  };
  std::unique_ptr<std::byte[], Free> data_;
  std::size_t size_;
};

}  // namespace varnel::base
