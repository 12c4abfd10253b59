#pragma once

#include <libssh/sftp.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace varnel::protocol::sftpwire {

// libssh 0.10 has no asynchronous write, and its asynchronous read looks for an answer only
// after it read one more packet from the socket (so an answer that came early leaves it
// waiting), so pipelined transfers speak the SFTP packets on the session's channel themselves.
// The caller holds the session's lock from the first request to the last reply: libssh must
// never read a reply meant for us, nor we one meant for it.

// Sends one SSH_FXP_WRITE of data at offset; false when the channel failed.
bool sendWrite(sftp_file f, std::uint32_t id, std::uint64_t offset,
               std::span<const std::byte> data);
// Sends one SSH_FXP_READ of up to len bytes at offset; false when the channel failed.
bool sendRead(sftp_file f, std::uint32_t id, std::uint64_t offset, std::uint32_t len);
// The read requests this process has sent (for tests that count them).
std::uint64_t readsSent();

struct Status {
  std::uint32_t id = 0;
  std::uint32_t code = 0;  // SSH_FX_*
  std::string message;
};

enum class ReadResult { Ok, ChannelFailed, BadMessage };

// Reads the next reply, which must be an SSH_FXP_STATUS.
ReadResult readStatus(sftp_session s, Status& out);

// A reply to a read: data, or a status (the end of the file, a failure).
struct ReadReply {
  std::uint32_t id = 0;
  bool data = false;
  std::uint32_t len = 0;  // the bytes of data, landed where the caller said
  Status status;          // when not data
};

// Where the data of the reply to request id goes: an empty span for an id not asked.
using DataTarget = std::function<std::span<std::byte>(std::uint32_t id)>;

// Reads the next reply to a read; data longer than its target, or for an id not asked, is a
// bad message.
ReadResult readReply(sftp_session s, ReadReply& out, const DataTarget& target);

}  // namespace varnel::protocol::sftpwire
