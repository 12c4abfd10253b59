#pragma once

// The helper process that holds one SMB session. libsmbclient cannot serve two threads at once
// (this build has no thread functions, and its libraries share iconv handles and global
// parameters across threads), and its calls wait on their server with no way in; so each
// session lives in a process of its own, which serves one call at a time from its parent, and a
// call that must end while its server stalls ends with that process.

#include <memory>

#include "internal/base/error.hpp"
#include "internal/base/helper_process.hpp"
#include "internal/protocol/smb_wire.hpp"

namespace varnel::protocol::smb {

// Starts a helper for one session, with the memory its reads land in; the first request it
// takes is the session's set-up.
base::Result<std::unique_ptr<base::HelperProcess>> startSessionHelper(
    const wire::SharedSlots& slots);

}  // namespace varnel::protocol::smb
