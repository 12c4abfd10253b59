#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/protocol/handler.hpp"

// A scripted, in-memory Handler for tests of the code that drives handlers (scanner, engine).
namespace varnel::protocol::testing {

enum class Op {
  Close,
  DeleteFile,
  ListFiles,
  MkdirAll,
  ReadDir,
  ReadFile,
  TestConnection,
  WriteFile,
  ReadFileAt,
  WriteFileAt,
  FileSize,
  StatFile,
};

// Which optional capabilities the fake's dynamic type carries (dynamic_cast sees only these).
struct Capabilities {
  bool readAt = true;
  bool writeAt = true;
  // FileSize and StatFile.
  bool fileSize = true;
};

// Opened once; reads blocked on it continue (or end with their context's error).
class Latch {
 public:
  void release();
  // True when released, false when the context ended first.
  bool wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

class FakeHandler : public Handler {
 public:
  struct Call {
    Op op;
    std::string path;
    std::int64_t offset = 0;
  };

  explicit FakeHandler(std::string name) : name_(std::move(name)) {}

  // The store: ListFiles, ReadDir and the reads answer from it; writes land in it.
  void putFile(const std::string& path, std::string content, base::SysTime mtime = {});
  std::optional<std::string> file(const std::string& path) const;
  std::vector<std::string> paths() const;

  // Makes the fake report that its names fold case, as SMB does (its store still tells them
  // apart); set before the fake is used.
  void setNamesFoldCase(bool fold) { foldsCase_ = fold; }

  // ListFiles answers this instead of the store (an error, an incomplete or odd listing).
  void setListing(base::Result<Listing> listing);
  // The next `times` calls of op on path (every path when empty; forever when times < 0) fail.
  void failOn(Op op, const std::string& path, base::Error err, int times = -1);
  // Reads of path block before their first byte until the latch opens or the context ends.
  std::shared_ptr<Latch> blockReads(const std::string& path);
  // Streams of path fail with err once `bytes` bytes were read.
  void failReadAfter(const std::string& path, std::size_t bytes, base::Error err);

  std::vector<Call> calls() const;
  int count(Op op) const;

  base::Status Close() override;
  base::Status DeleteFile(const base::Context& ctx, const Endpoint& ep,
                          const std::string& path) override;
  base::Result<Listing> ListFiles(const base::Context& ctx, const Endpoint& ep) override;
  base::Status MkdirAll(const base::Context& ctx, const Endpoint& ep,
                        const std::string& path) override;
  std::string Name() const override { return name_; }
  base::Result<std::vector<FileInfo>> ReadDir(const base::Context& ctx, const Endpoint& ep,
                                              const std::string& dir) override;
  base::Result<ReaderPtr> ReadFile(const base::Context& ctx, const Endpoint& ep,
                                   const std::string& path) override;
  base::Status TestConnection(const base::Context& ctx, const Endpoint& ep) override;
  base::Status WriteFile(const base::Context& ctx, const Endpoint& ep, const std::string& path,
                         base::Reader& src, std::int64_t size) override;
  bool NamesFoldCase() const override { return foldsCase_; }

  // Bodies of the optional capabilities; the capability types forward here.
  base::Result<ReaderPtr> readFileAt(const base::Context& ctx, const std::string& path,
                                     std::int64_t offset);
  base::Status writeFileAt(const base::Context& ctx, const std::string& path, base::Reader& src,
                           std::int64_t offset);
  base::Result<std::int64_t> fileSize(const std::string& path);
  base::Result<std::optional<FileState>> statFile(const std::string& path);

 private:
  struct StoredFile {
    std::string content;
    base::SysTime mtime;
  };
  struct Injected {
    Op op;
    std::string path;
    base::Error err;
    int times;
  };
  struct ReadFault {
    std::size_t after;
    base::Error err;
  };

  // Records the call and answers an injected error, if any; mu_ held.
  base::Status enter(Op op, const std::string& path, std::int64_t offset = 0);
  base::Result<ReaderPtr> openReader(const base::Context& ctx, Op op, const std::string& path,
                                     std::int64_t offset);
  base::Status write(const base::Context& ctx, Op op, const std::string& path, base::Reader& src,
                     std::optional<std::int64_t> offset);

  std::string name_;
  bool foldsCase_ = false;
  mutable std::mutex mu_;
  std::map<std::string, StoredFile> files_;
  std::set<std::string> dirs_;
  std::optional<base::Result<Listing>> listing_;
  std::vector<Injected> injected_;
  std::map<std::string, std::shared_ptr<Latch>> latches_;
  std::map<std::string, ReadFault> readFaults_;
  std::vector<Call> calls_;
};

std::shared_ptr<FakeHandler> NewFakeHandler(std::string name = "fake", Capabilities caps = {});

}  // namespace varnel::protocol::testing
