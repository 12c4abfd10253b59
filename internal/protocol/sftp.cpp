#include "internal/protocol/unimplemented.hpp"

namespace varnel::protocol {

std::shared_ptr<Handler> NewSFTP() { return std::make_shared<Unimplemented>("sftp"); }

}  // namespace varnel::protocol
