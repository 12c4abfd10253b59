#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/handler.hpp"

namespace varnel::protocol {

// Resolves a relative path below base: "resolving base path: ...", "absolute paths not allowed"
// or "path escapes base directory" when it cannot.
base::Result<std::string> safePath(std::string_view base, std::string_view rel);

// Where a connection's base leads now, for the connection to keep as its saved place: the
// real path of a local base; empty for other protocols and for a base that does not resolve.
std::string savedBaseRealPath(const std::string& protocol, const std::string& basePath);

// The saved place a call at path is held to: a connection's saved place when path lies at or
// below its base path; none when the place is not known or path lies elsewhere (a pair kept
// from before its connection's base was changed).
std::string savedPlaceAt(const std::string& basePath, const std::string& savedRealPath,
                         const std::string& path);

// A folder of this machine. Holds no state; cancellation is checked between copied chunks.
class Local : public Handler,
              public ResumableReader,
              public ResumableWriter,
              public FileSizer,
              public FileStater,
              public PartLister {
 public:
  base::Status Close() override { return {}; }
  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override;
  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override;
  base::Result<Listing> ListFilesInParts(const base::Context& ctx, const Endpoint& ep,
                                         const ListingSink& sink) override;
  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override;
  std::string Name() const override { return "local"; }
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override;
  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override;
  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override;
  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override;
  base::Result<ReaderPtr> ReadFileAt(const base::Context& ctx, const Endpoint& ep,
                                     const std::string& path, std::int64_t offset) override;
  base::Status WriteFileAt(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                           base::Reader& src, std::int64_t offset, std::int64_t size) override;
  base::Result<std::int64_t> FileSize(const base::Context& ctx, const Endpoint& ep,
                                      const std::string& path) override;
  base::Result<std::optional<FileState>> StatFile(const base::Context& ctx, const Endpoint& ep,
                                                  const std::string& path) override;
};

}  // namespace varnel::protocol
