#pragma once

// What an SMB session's helper process and its parent say to each other over their socket.
// A request is [u32 size][u8 op][fields]; a reply is [u32 size][i32 errno][u8 lost][fields],
// errno 0 for success. Integers are little-endian, texts [u32 size][bytes]. Both ends are this
// executable, so nothing here is spoken with anyone else.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace varnel::protocol::smb::wire {

enum class Op : std::uint8_t {
  SetUp = 1,
  Stat,
  ListDir,
  Mkdir,
  Open,
  Read,
  Write,
  Seek,
  Close,
  Unlink,
  Rmdir,
};

// Which step of a session's set-up failed, in a SetUp reply.
enum class SetUpStep : std::uint8_t { NewContext, InitClient, Logon, Mount };

// No frame is larger: a write's data (4 MiB) and a listing part with room to spare.
inline constexpr std::size_t kMaxFrame = 16u << 20;
// A reply's head after its size: errno and the lost flag.
inline constexpr std::size_t kReplyHead = 5;

// Fields appended in order.
class Fields {
 public:
  Fields& u8(std::uint8_t v) {
    bytes_ += static_cast<char>(v);
    return *this;
  }
  Fields& u32(std::uint32_t v) { return raw(&v, sizeof v); }
  Fields& i64(std::int64_t v) { return raw(&v, sizeof v); }
  Fields& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  Fields& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

// Fields read in order; a read past the end leaves the reader failed and gives zeros.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}
  std::uint8_t u8() {
    std::uint8_t v = 0;
    raw(&v, sizeof v);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    raw(&v, sizeof v);
    return v;
  }
  std::int64_t i64() {
    std::int64_t v = 0;
    raw(&v, sizeof v);
    return v;
  }
  std::string text() {
    std::uint32_t n = u32();
    if (n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  // What is left, as raw bytes.
  std::string_view rest() const { return rest_; }
  bool ok() const { return ok_; }

 private:
  void raw(void* p, std::size_t n) {
    if (rest_.size() < n) {
      ok_ = false;
      rest_ = {};
      return;
    }
    std::memcpy(p, rest_.data(), n);
    rest_.remove_prefix(n);
  }
  std::string_view rest_;
  bool ok_ = true;
};

// Sends a frame of head then data (either may be empty) in full; the socket's own time-out
// bounds each send.
base::Status sendFrame(int fd, std::string_view head, std::span<const std::byte> data = {});
// Receives exactly buf's size; a closed socket or time-out is an error.
base::Status recvExact(int fd, std::span<std::byte> buf);
// Receives a frame's size and checks it against kMaxFrame.
base::Result<std::uint32_t> recvFrameSize(int fd);
// Receives a whole frame (its size, then the rest into out, whose room is kept for the next).
base::Status recvFrame(int fd, std::string& out);

}  // namespace varnel::protocol::smb::wire
