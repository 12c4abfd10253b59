#pragma once

#include <libssh/sftp.h>

#include <cstdint>
#include <span>
#include <string>

namespace varnel::protocol::sftpwire {

// libssh 0.10 has no asynchronous write, so pipelined writes speak the SFTP packets on the
// session's channel themselves. The caller holds the session's lock from the first request
// to the last reply: libssh must never read a reply meant for us, nor we one meant for it.

// Sends one SSH_FXP_WRITE of data at offset; false when the channel failed.
bool sendWrite(sftp_file f, std::uint32_t id, std::uint64_t offset,
               std::span<const std::byte> data);

struct Status {
  std::uint32_t id = 0;
  std::uint32_t code = 0;  // SSH_FX_*
  std::string message;
};

enum class ReadResult { Ok, ChannelFailed, BadMessage };

// Reads the next reply, which must be an SSH_FXP_STATUS.
ReadResult readStatus(sftp_session s, Status& out);

}  // namespace varnel::protocol::sftpwire
