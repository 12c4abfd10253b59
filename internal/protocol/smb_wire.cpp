/*
 * Moves length-prefixed frames over a stream socket and manages the shared memory that carries
 * file data beside it. sendFrame and recvExact loop over partial transfers and signals, and the
 * frame readers build on recvExact. A failure part-way leaves the stream inside a frame, so the
 * socket cannot be used for further frames after it.
 */
#include "internal/protocol/smb_wire.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::protocol::smb::wire {

namespace {

// 8 slots of 4 MiB make 32 MiB.
constexpr std::size_t kSharedSize = kSlotSize * kSlots;

base::Error transportError(int err) {
  // An expired socket time-out shows up as EAGAIN; as ETIMEDOUT it is what Use::broken takes for a
  // stall.
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return base::errnoError(err, "session helper");
}

}  // namespace

base::Result<SharedSlots> SharedSlots::create() {
  int fd = ::memfd_create("varnel-smb-slots", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(base::errnoError(errno, "memfd_create"));
  // A new memfd is empty, and touching mapped pages past its end raises SIGBUS, so it gets its
  // size before it is mapped.
  if (::ftruncate(fd, static_cast<off_t>(kSharedSize)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(base::errnoError(err, "size shared memory"));
  }
  auto mapped = map(fd);
  // map takes over the descriptor only when it succeeds.
  if (!mapped) ::close(fd);
  return mapped;
}

base::Result<SharedSlots> SharedSlots::map(int fd) {
  void* base = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(base::errnoError(errno, "map shared memory"));
  return SharedSlots(fd, static_cast<std::byte*>(base));
}

SharedSlots::SharedSlots(SharedSlots&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), base_(std::exchange(o.base_, nullptr)) {}

SharedSlots& SharedSlots::operator=(SharedSlots&& o) noexcept {
  // What this object held goes to o, whose destructor releases it.
  std::swap(fd_, o.fd_);
  std::swap(base_, o.base_);
  return *this;
}

SharedSlots::~SharedSlots() {
  if (base_ != nullptr) ::munmap(base_, kSharedSize);
  if (fd_ >= 0) ::close(fd_);
}

base::Status sendFrame(int fd, std::string_view frame) {
  std::uint32_t size = static_cast<std::uint32_t>(frame.size());
  char sizeBytes[4];
  std::memcpy(sizeBytes, &size, sizeof size);
  iovec parts[2] = {{sizeBytes, sizeof sizeBytes}, {const_cast<char*>(frame.data()), frame.size()}};
  std::span<iovec> left(parts);
  while (!left.empty()) {
    msghdr msg{};
    msg.msg_iov = left.data();
    msg.msg_iovlen = left.size();
    // With MSG_NOSIGNAL a helper that is gone gives EPIPE here instead of a SIGPIPE to the whole
    // process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(transportError(errno));
    auto sent = static_cast<std::size_t>(n);
    // If 6 bytes of a 10-byte frame's 14 went out, 4 finish the size and 2 remain in sent, so the
    // next round starts at the frame's third byte with 8 left.
    while (!left.empty() && sent >= left.front().iov_len) {
      sent -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + sent;
      left.front().iov_len -= sent;
    }
  }
  return {};
}

base::Status recvExact(int fd, std::span<std::byte> buf) {
  while (!buf.empty()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(transportError(errno));
    // buf is not empty here, so 0 can only mean that the other end closed.
    if (n == 0) return base::fail("session helper: connection closed", base::ErrorKind::Closed);
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::uint32_t> recvFrameSize(int fd) {
  std::uint32_t size = 0;
  VN_TRY(recvExact(fd, std::as_writable_bytes(std::span(&size, 1))));
  if (size > kMaxFrame)
    return base::fail("session helper: frame too large", base::ErrorKind::Invalid);
  return size;
}

base::Result<std::string_view> recvFrame(int fd, std::string& room) {
  VN_ASSIGN(size, recvFrameSize(fd));
  // Grown only, so a large frame's room serves the next without being cleared again.
  if (room.size() < size) room.resize(size);
  VN_TRY(recvExact(fd, std::as_writable_bytes(std::span(room.data(), size))));
  // The view points into room and holds until room is next changed; its length is the frame's, as
  // room may be longer.
  return std::string_view(room.data(), size);
}

}  // namespace varnel::protocol::smb::wire
