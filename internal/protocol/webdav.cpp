#include "internal/protocol/unimplemented.hpp"

namespace varnel::protocol {

std::shared_ptr<Handler> NewWebDAV() { return std::make_shared<Unimplemented>("webdav"); }

}  // namespace varnel::protocol
