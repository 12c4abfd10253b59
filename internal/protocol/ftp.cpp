#include "internal/protocol/unimplemented.hpp"

namespace varnel::protocol {

std::shared_ptr<Handler> NewFTP() { return std::make_shared<Unimplemented>("ftp"); }

}  // namespace varnel::protocol
