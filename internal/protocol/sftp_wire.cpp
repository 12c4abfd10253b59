/*
 * Builds SFTP read and write requests byte by byte, sends them on a libssh session's channel, and
 * parses the replies from that same channel. A request goes out as one packet, and the id the
 * caller gave it comes back in the reply, so several can be outstanding and be matched by id.
 * Replies are read as a plain byte stream with no resynchronising, so each read has to start
 * exactly where a packet begins. Apart from a process-wide request counter, no state is kept here.
 */
#include "internal/protocol/sftp_wire.hpp"

#include <libssh/libssh.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace varnel::protocol::sftpwire {

namespace {

constexpr std::uint8_t kRead = 5;      // SSH_FXP_READ
constexpr std::uint8_t kWrite = 6;     // SSH_FXP_WRITE
constexpr std::uint8_t kStatus = 101;  // SSH_FXP_STATUS
constexpr std::uint8_t kData = 103;    // SSH_FXP_DATA
// A status reply is a few dozen bytes; anything far larger is not one.
constexpr std::uint32_t kMaxStatus = 64 * 1024;

// Most significant byte first, as SFTP wants its integers: 0x01020304 is appended as 01 02 03 04.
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
  // One channel read may return fewer bytes than asked, so it repeats until n are in; an n of zero
  // succeeds without touching the channel.
  while (n > 0) {
    int got = ssh_channel_read(ch, dst, static_cast<std::uint32_t>(n), 0);
    if (got <= 0) return false;  // an error, the end of the channel, or the session time-out
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The packet's length, type, id and the file's handle: the start of a read or a write.
std::vector<std::byte> header(sftp_file f, std::uint8_t type, std::uint32_t id,
                              std::uint32_t rest) {
  const auto handleLen = static_cast<std::uint32_t>(ssh_string_len(f->handle));
  const auto* handle = static_cast<const std::byte*>(ssh_string_data(f->handle));
  std::vector<std::byte> packet;
  packet.reserve(4 + 1 + 4 + 4 + handleLen + rest);
  // The length field does not count its own four bytes: a read with a 4-byte handle has rest 12,
  // so it says 25 and the packet is 29 bytes. The caller must append exactly rest bytes, or the
  // server loses the packet boundary.
  put32(packet, 1 + 4 + 4 + handleLen + rest);
  packet.push_back(static_cast<std::byte>(type));
  put32(packet, id);
  put32(packet, handleLen);
  packet.insert(packet.end(), handle, handle + handleLen);
  return packet;
}

bool send(sftp_file f, const std::vector<std::byte>& packet) {
  int sent =
      ssh_channel_write(f->sftp->channel, packet.data(), static_cast<std::uint32_t>(packet.size()));
  return sent == static_cast<int>(packet.size());
}

// A status body after its type and id: the code and the message.
void parseStatus(const std::byte* p, std::uint32_t len, Status& out) {
  // Both callers reject a packet length below 9, which guarantees these four bytes.
  out.code = get32(p);
  out.message.clear();
  // The message is optional here: when it is absent, or its stated length exceeds what arrived,
  // the code stands and the message stays empty.
  if (len >= 8) {
    std::uint32_t msgLen = get32(p + 4);
    if (msgLen <= len - 8) out.message.assign(reinterpret_cast<const char*>(p + 8), msgLen);
  }
}

std::atomic<std::uint64_t> reads{0};

}  // namespace

std::uint64_t readsSent() {
  return reads.load();
}

bool sendRead(sftp_file f, std::uint32_t id, std::uint64_t offset, std::uint32_t len) {
  ++reads;
  auto packet = header(f, kRead, id, 8 + 4);
  put64(packet, offset);
  put32(packet, len);
  return send(f, packet);
}

bool sendWrite(sftp_file f, std::uint32_t id, std::uint64_t offset,
               std::span<const std::byte> data) {
  const auto dataLen = static_cast<std::uint32_t>(data.size());
  auto packet = header(f, kWrite, id, 8 + 4 + dataLen);
  put64(packet, offset);
  put32(packet, dataLen);
  packet.insert(packet.end(), data.begin(), data.end());
  return send(f, packet);
}

ReadResult readStatus(sftp_session s, Status& out) {
  std::byte head[4];
  if (!readExact(s->channel, head, sizeof head)) return ReadResult::ChannelFailed;
  std::uint32_t len = get32(head);
  // Checked before the allocation, so a bogus length cannot ask for a huge buffer.
  if (len < 1 + 4 + 4 || len > kMaxStatus) return ReadResult::BadMessage;
  std::vector<std::byte> body(len);
  if (!readExact(s->channel, body.data(), len)) return ReadResult::ChannelFailed;
  if (std::to_integer<std::uint8_t>(body[0]) != kStatus) return ReadResult::BadMessage;
  out.id = get32(&body[1]);
  parseStatus(&body[5], len - 5, out);
  return ReadResult::Ok;
}

ReadResult readReply(sftp_session s, ReadReply& out, const DataTarget& target) {
  // Only the fixed head is read first, so that file data can go straight into the caller's buffer
  // without a copy in between.
  std::byte head[4 + 1 + 4];
  if (!readExact(s->channel, head, sizeof head)) return ReadResult::ChannelFailed;
  const std::uint32_t len = get32(head);
  const auto type = std::to_integer<std::uint8_t>(head[4]);
  out.id = get32(&head[5]);
  // A BadMessage from here on can leave part of the packet unread, so the next read would not
  // start at a packet head.
  if (len < 1 + 4 + 4) return ReadResult::BadMessage;
  if (type == kStatus) {
    if (len > kMaxStatus) return ReadResult::BadMessage;
    std::vector<std::byte> body(len - 5);
    if (!readExact(s->channel, body.data(), body.size())) return ReadResult::ChannelFailed;
    out.data = false;
    out.status.id = out.id;
    parseStatus(body.data(), len - 5, out.status);
    return ReadResult::Ok;
  }
  if (type != kData) return ReadResult::BadMessage;
  std::byte size[4];
  if (!readExact(s->channel, size, sizeof size)) return ReadResult::ChannelFailed;
  out.data = true;
  out.len = get32(size);
  // The data must fill the packet exactly: 32768 bytes need a len of 32777. The minimum of 9
  // checked above keeps the subtraction from wrapping.
  if (out.len != len - 1 - 4 - 4) return ReadResult::BadMessage;
  std::span<std::byte> into = target(out.id);
  if (into.size() < out.len) return ReadResult::BadMessage;
  if (!readExact(s->channel, into.data(), out.len)) return ReadResult::ChannelFailed;
  return ReadResult::Ok;
}

}  // namespace varnel::protocol::sftpwire
