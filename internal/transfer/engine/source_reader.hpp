#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "internal/base/error.hpp"
#include "internal/base/io.hpp"

namespace varnel::transfer {

// The source of one file's write, as the destination handler takes it: counts the bytes taken
// (through read() or in the kernel), says once when the write first takes bytes (a handler has
// opened its destination by then), and never lets the file run past its listed size: the first
// byte beyond it fails the read, so a source that never ends costs at most one buffer more.
class SourceReader final : public base::Reader {
 public:
  // limit: the bytes left from where the read starts; listed: the file's listed size; live,
  // when given, also takes every byte as it is read (a running job's progress in memory).
  SourceReader(base::Reader& inner, std::int64_t limit, std::int64_t listed,
               std::function<void()> onBegun, std::atomic<std::int64_t>* live = nullptr);

  base::Result<std::size_t> read(std::span<std::byte> buf) override;
  // Hidden once the file ran past its size, so a kernel copy stops and the next read fails.
  int fd() const override;
  void consumed(std::uint64_t n) override;
  std::optional<base::FileID> localFile() const override { return inner_.localFile(); }

  std::int64_t count() const { return count_; }
  // Takes this file's bytes out of `live` again: a failed file copied nothing.
  void forget();
  bool begun() const { return begun_; }
  // The source gave more than its listed size.
  bool overran() const { return count_ > limit_ || overran_; }
  // "size mismatch: more than N bytes"
  base::Error overrunError() const;

 private:
  void begin();
  void add(std::int64_t n);

  base::Reader& inner_;
  std::int64_t limit_;
  std::int64_t listed_;
  std::function<void()> onBegun_;
  std::atomic<std::int64_t>* live_;
  std::int64_t count_ = 0;
  bool begun_ = false;
  bool overran_ = false;
};

}  // namespace varnel::transfer
