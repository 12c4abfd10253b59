#pragma once

#include <cstddef>
#include <span>

namespace varnel::base {

// A buffer that reads from files and sockets fill: page-aligned and not zeroed. The kernel copies
// into memory that starts off a cache line several times slower on some processors (a 1 MiB
// heap block starts 16 bytes past a page), and a buffer that is not zeroed counts against the
// process only for the pages used.
//
// A freed buffer of a transfer's size stays with its thread for the next one: the allocator
// maps and unmaps such blocks afresh each time, so every file copied paid a page fault and a
// zeroed page for each 4 KiB of its buffer.
class IoBuffer {
 public:
  explicit IoBuffer(std::size_t size);
  ~IoBuffer();
  IoBuffer(IoBuffer&& other) noexcept;
  IoBuffer& operator=(IoBuffer&& other) noexcept;
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::byte> span() const { return {data_, size_}; }

 private:
  std::byte* data_;
  std::size_t size_;
};

}  // namespace varnel::base
