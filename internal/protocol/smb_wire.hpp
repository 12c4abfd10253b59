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

// A read's and a write's bytes go through memory both ends map: kSlots slots of kSlotSize
// bytes, each given to one call at a time by the parent, so the bytes cross once and not
// through the socket.
inline constexpr std::size_t kSlotSize = 4u << 20;
inline constexpr std::uint32_t kSlots = 8;

class SharedSlots {
 public:
  // The parent's: new memory, whose descriptor the helper is started with.
  static base::Result<SharedSlots> create();
  // The helper's: the memory its parent made.
  static base::Result<SharedSlots> map(int fd);
  SharedSlots(SharedSlots&& o) noexcept;
  SharedSlots& operator=(SharedSlots&& o) noexcept;
  SharedSlots(const SharedSlots&) = delete;
  SharedSlots& operator=(const SharedSlots&) = delete;
  ~SharedSlots();

  std::span<std::byte> slot(std::uint32_t i) const {
    return {base_ + static_cast<std::size_t>(i) * kSlotSize, kSlotSize};
  }
  int fd() const { return fd_; }

 private:
  SharedSlots(int fd, std::byte* base) : fd_(fd), base_(base) {}
  int fd_ = -1;
  std::byte* base_ = nullptr;
};

// No frame is larger: a listing part (256 KiB and one entry) with room to spare.
inline constexpr std::size_t kMaxFrame = 1u << 20;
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
  Fields& append(const Fields& more) {
    bytes_ += more.bytes_;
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

// Sends a frame in full; the socket's own time-out bounds each send.
base::Status sendFrame(int fd, std::string_view frame);
// Receives exactly buf's size; a closed socket or time-out is an error.
base::Status recvExact(int fd, std::span<std::byte> buf);
// Receives a frame's size and checks it against kMaxFrame.
base::Result<std::uint32_t> recvFrameSize(int fd);
// Receives a whole frame (its size, then the rest into room, which is kept for the next).
base::Result<std::string_view> recvFrame(int fd, std::string& room);

}  // namespace varnel::protocol::smb::wire
