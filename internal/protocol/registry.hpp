#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

// Protocol name to its shared handler; filled once, then only read.
class Registry {
 public:
  // "local", "sftp", "smb", "s3", "webdav", "ftp"; WebDAV uploads spool to tempDir
  // (transfer.temp_dir; empty means the system's temp folder).
  static std::shared_ptr<Registry> NewRegistry(const std::string& tempDir = "");
  // An empty registry (tests add their own handlers).
  Registry() = default;
  void Register(std::shared_ptr<Handler> handler);
  // "unknown protocol: %s"
  base::Result<std::shared_ptr<Handler>> Get(std::string_view protocol) const;
  // Closes every handler, ignoring their errors.
  void CloseAll();

 private:
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_;
};

}  // namespace varnel::protocol
