/*
 * Checks that a fresh registry hands out a handler for six protocol names, that the handler
 * reports the name it was asked for, and that another name gives an error.
 */
#include "internal/protocol/registry.hpp"

#include <gtest/gtest.h>

namespace varnel::protocol {
namespace {

TEST(Registry, HoldsTheSixHandlersUnderTheirNames) {
  auto reg = Registry::NewRegistry();
  for (std::string name : {"local", "sftp", "smb", "s3", "webdav", "ftp"}) {
    auto h = reg->Get(name);
    ASSERT_TRUE(h) << name;
    EXPECT_EQ((*h)->Name(), name);
  }
  auto unknown = reg->Get("ftps");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown protocol: ftps");
  reg->CloseAll();
}

}  // namespace
}  // namespace varnel::protocol
