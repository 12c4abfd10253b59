#include "internal/protocol/sftp_wire.hpp"

#include <libssh/libssh.h>

#include <cstring>
#include <vector>

namespace varnel::protocol::sftpwire {

namespace {

constexpr std::uint8_t kWrite = 6;     // SSH_FXP_WRITE
constexpr std::uint8_t kStatus = 101;  // SSH_FXP_STATUS
// A status reply is a few dozen bytes; anything far larger is not one.
constexpr std::uint32_t kMaxStatus = 64 * 1024;

void put32(std::vector<std::byte>& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<std::byte>(v >> shift));
}

void put64(std::vector<std::byte>& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}

std::uint32_t get32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) |
         (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

bool readExact(ssh_channel ch, std::byte* dst, std::size_t n) {
  while (n > 0) {
    int got = ssh_channel_read(ch, dst, static_cast<std::uint32_t>(n), 0);
    if (got <= 0) return false;  // an error, the end of the channel, or the session time-out
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool sendWrite(sftp_file f, std::uint32_t id, std::uint64_t offset,
               std::span<const std::byte> data) {
  const auto handleLen = static_cast<std::uint32_t>(ssh_string_len(f->handle));
  const auto* handle = static_cast<const std::byte*>(ssh_string_data(f->handle));
  const auto dataLen = static_cast<std::uint32_t>(data.size());
  std::vector<std::byte> packet;
  packet.reserve(4 + 1 + 4 + 4 + handleLen + 8 + 4 + dataLen);
  put32(packet, 1 + 4 + 4 + handleLen + 8 + 4 + dataLen);
  packet.push_back(static_cast<std::byte>(kWrite));
  put32(packet, id);
  put32(packet, handleLen);
  packet.insert(packet.end(), handle, handle + handleLen);
  put64(packet, offset);
  put32(packet, dataLen);
  packet.insert(packet.end(), data.begin(), data.end());
  int sent =
      ssh_channel_write(f->sftp->channel, packet.data(), static_cast<std::uint32_t>(packet.size()));
  return sent == static_cast<int>(packet.size());
}

ReadResult readStatus(sftp_session s, Status& out) {
  std::byte head[4];
  if (!readExact(s->channel, head, sizeof head)) return ReadResult::ChannelFailed;
  std::uint32_t len = get32(head);
  if (len < 1 + 4 + 4 || len > kMaxStatus) return ReadResult::BadMessage;
  std::vector<std::byte> body(len);
  if (!readExact(s->channel, body.data(), len)) return ReadResult::ChannelFailed;
  if (std::to_integer<std::uint8_t>(body[0]) != kStatus) return ReadResult::BadMessage;
  out.id = get32(&body[1]);
  out.code = get32(&body[5]);
  out.message.clear();
  if (len >= 1 + 4 + 4 + 4) {
    std::uint32_t msgLen = get32(&body[9]);
    if (msgLen <= len - 13) out.message.assign(reinterpret_cast<const char*>(&body[13]), msgLen);
  }
  return ReadResult::Ok;
}

}  // namespace varnel::protocol::sftpwire
