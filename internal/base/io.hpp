#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

namespace varnel::base {

inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// A file of this machine: its device and inode.
struct FileID {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileID&) const = default;
};

// The most of one answer from a peer (a listing, a PROPFIND or an error body, a manifest) that
// is kept in memory; a larger one fails with kAnswerTooLarge.
inline constexpr std::size_t kMaxAnswerSize = std::size_t{256} << 20;
inline constexpr std::string_view kAnswerTooLarge = "answer too large";

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<std::byte> buf) = 0;
  // A plain local file's descriptor, positioned where the next read starts; -1 otherwise.
  virtual int fd() const { return -1; }
  // Tells the reader that `n` bytes were consumed through fd() instead of read().
  virtual void consumed(std::uint64_t /*n*/) {}
  // The local file read, also where fd() is hidden; none for anything else. A reader that
  // wraps another passes it on, so a writer can refuse to write over what it reads.
  virtual std::optional<FileID> localFile() const { return std::nullopt; }
  // That local file's change time when it was opened (every write to it and every change of
  // its attributes moves it on); none for anything else.
  virtual std::optional<SysTime> localChangeTime() const { return std::nullopt; }
};

class ReadCloser : public Reader {
 public:
  virtual Status close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status write(std::span<const std::byte> data) = 0;
};

// Copies until the end of src, checking ctx between buffers; returns the bytes copied.
Result<std::uint64_t> copy(const Context& ctx, Writer& dst, Reader& src,
                           std::size_t bufferSize = kCopyBufferSize);

// Reads the whole stream (for small payloads only: listings, replies, test data).
Result<std::string> readAll(Reader& src);

class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<std::byte> buf) override;
  Status close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  Status write(std::span<const std::byte> data) override;
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

}  // namespace varnel::base
