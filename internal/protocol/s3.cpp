#include "internal/protocol/unimplemented.hpp"

namespace varnel::protocol {

std::shared_ptr<Handler> NewS3() { return std::make_shared<Unimplemented>("s3"); }

}  // namespace varnel::protocol
