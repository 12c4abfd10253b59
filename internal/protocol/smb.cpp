#include "internal/protocol/unimplemented.hpp"

namespace varnel::protocol {

std::shared_ptr<Handler> NewSMB() { return std::make_shared<Unimplemented>("smb"); }

}  // namespace varnel::protocol
