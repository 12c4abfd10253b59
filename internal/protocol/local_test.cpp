#include "internal/protocol/local.hpp"
#include "internal/protocol/local_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "internal/base/io_buffer.hpp"
#include "internal/base/strings.hpp"
#include "internal/protocol/relpath.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::protocol {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> paths(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files)
    out.push_back(f.Path);
  return out;
}

Endpoint endpointAt(const stdfs::path& base) {
  Endpoint ep;
  ep.Protocol = "local";
  ep.Path = base.string();
  return ep;
}

TEST(SafePath, ResolvesBelowTheBaseOnly) {
  struct Case {
    std::string base, rel, want, err;
  };
  const Case cases[] = {
      {"/data", "", "/data", ""},
      {"/data", ".", "/data", ""},
      {"/data", "sub/../x", "/data/x", ""},
      {"/data", "a//b/./c/", "/data/a/b/c", ""},
      {"/data/", "x", "/data/x", ""},
      {"/data", "a/..", "/data", ""},
      {"/", "x/y.txt", "/x/y.txt", ""},
      {"/data", "a\\b", "/data/a\\b", ""},
      {"/data", "../x", "", "path escapes base directory"},
      {"/data", "..", "", "path escapes base directory"},
      {"/data", "../data2/f", "", "path escapes base directory"},
      {"/data", "/etc/passwd", "", "absolute paths not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.rel);
    auto got = safePath(c.base, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  auto relative = safePath("rel", "x");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, (stdfs::current_path() / "rel" / "x").string());
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override { ep_ = endpointAt(dir_); }
  void put(const std::string& rel, const std::string& content) {
    stdfs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(dir_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  base::Context ctx_ = base::Context::background();
  Local local_;
  varnel::testing::TempDir tmp_{"varnel-local"};
  const stdfs::path dir_ = tmp_.path();
  Endpoint ep_;
};

TEST_F(LocalTest, TestConnectionNamesTheBase) {
  EXPECT_TRUE(local_.TestConnection(ctx_, ep_));

  Endpoint missing = endpointAt(dir_ / "gone");
  auto err = local_.TestConnection(ctx_, missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "path " + base::quote(missing.Path) + ": stat " + missing.Path +
                                       ": no such file or directory");

  put("plain.txt", "x");
  Endpoint file = endpointAt(dir_ / "plain.txt");
  err = local_.TestConnection(ctx_, file);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), base::quote(file.Path) + " is not a directory");
}

TEST_F(LocalTest, ListFilesSkipsWhatItCannotReadAndSaysSo) {
  auto missing = local_.ListFiles(ctx_, endpointAt(dir_ / "gone"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->files.empty());
  EXPECT_FALSE(missing->complete);

  put("b.txt", "12");
  put("a/b.txt", "1");
  put("odd\\name.txt", "");  // a backslash is an ordinary name byte here
  stdfs::create_directory_symlink(dir_ / "a", dir_ / "link");
  auto l = local_.ListFiles(ctx_, ep_);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->complete);
  // Depth first, sorted; the link to a folder is not followed.
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"a/b.txt", "b.txt", "odd\\name.txt"}));
  EXPECT_EQ(l->files[1].Size, 2);
  EXPECT_GT(l->files[1].ModTime.time_since_epoch().count(), 0);
  ASSERT_EQ(l->skipped.size(), 1u);
  EXPECT_EQ(l->skipped[0].Path, "link");
}

// A folder past the depth bound fails the listing and names itself; a time beyond the clock is
// unknown, never a wrapped one.
TEST_F(LocalTest, DeepTreesFailAndTimesBeyondTheClockAreUnknown) {
  std::string deepest = "d";
  for (std::size_t i = 1; i < WalkBounds::kMaxDepth; ++i)
    deepest += "/d";
  put(deepest + "/in.txt", "x");
  put("future.txt", "f");
  const timespec times[2] = {{0, UTIME_OMIT}, {10413792000, 0}};  // 2300-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "future.txt").c_str(), times, 0), 0);

  auto l = local_.ListFiles(ctx_, ep_);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(paths(*l), (std::vector<std::string>{deepest + "/in.txt", "future.txt"}));
  EXPECT_EQ(l->files[1].ModTime, base::SysTime{});

  stdfs::create_directory(dir_ / deepest / "d");
  auto deeper = local_.ListFiles(ctx_, ep_);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "folder tree deeper than 256 levels: " + deepest + "/d");
}

// A wide tree, whose folders are read side by side, lists in the same depth-first name order.
TEST_F(LocalTest, WideTreesListInNameOrder) {
  put("top.txt", "t");
  put("one/two/a.txt", "a");
  put("one/two/zz.txt", "z");
  std::vector<std::string> want{"one/two/a.txt"};
  for (int i = 0; i < 7; ++i) {
    std::string folder = "one/two/f" + std::to_string(i);
    put(folder + "/in.txt", std::string(static_cast<std::size_t>(i), 'x'));
    put(folder + "/sub/deep.txt", "d");
    want.insert(want.end(), {folder + "/in.txt", folder + "/sub/deep.txt"});
  }
  want.insert(want.end(), {"one/two/zz.txt", "top.txt"});
  ASSERT_EQ(::mkfifo((dir_ / "one/two/f3/pipe").c_str(), 0600), 0);

  auto l = local_.ListFiles(ctx_, ep_);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->complete);
  EXPECT_EQ(paths(*l), want);
  EXPECT_EQ(l->files[7].Size, 3);  // one/two/f3/in.txt
  ASSERT_EQ(l->skipped.size(), 1u);
  EXPECT_EQ(l->skipped[0].Path, "one/two/f3/pipe");
}

// Only regular files are listed (a link to one with the file's size and time); FIFOs,
// sockets and links to folders or to nothing are named as skipped.
TEST_F(LocalTest, ListFilesLeavesOutSpecialFiles) {
  put("real.bin", std::string(1000, 'r'));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(protocol::testing::makeSocket(dir_ / "sock"));
  stdfs::create_symlink(dir_ / "real.bin", dir_ / "to-file");
  stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  auto l = local_.ListFiles(ctx_, ep_);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->complete);
  ASSERT_EQ(l->files.size(), 2u);
  EXPECT_EQ(l->files[0].Path, "real.bin");
  EXPECT_EQ(l->files[1].Path, "to-file");
  EXPECT_EQ(l->files[1].Size, 1000);
  EXPECT_EQ(l->files[1].ModTime, l->files[0].ModTime);
  std::vector<std::string> skipped;
  for (const auto& f : l->skipped) {
    skipped.push_back(f.Path);
    EXPECT_EQ(f.Reason, "not a regular file");
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"dangling", "fifo", "sock"}));
}

// A link is followed only to a file inside the base (itself reached here through a link):
// one that leads out, straight or by a second link, is skipped with its reason, and a read of
// it is refused however the listing saw it.
TEST_F(LocalTest, LinksLeadingOutOfTheBaseAreSkippedAndNeverRead) {
  put("src/inside.txt", "inside");
  put("src/sub/deeper.txt", "deeper");
  put("outside.txt", "secret");
  stdfs::create_directory_symlink(dir_ / "src", dir_ / "base");
  const Endpoint ep = endpointAt(dir_ / "base");
  stdfs::create_symlink(dir_ / "src/inside.txt", dir_ / "src/absolute-in");
  stdfs::create_symlink("sub/deeper.txt", dir_ / "src/relative-in");
  stdfs::create_symlink(dir_ / "outside.txt", dir_ / "src/absolute-out");
  stdfs::create_symlink("../outside.txt", dir_ / "src/relative-out");
  stdfs::create_symlink(dir_ / "src/absolute-out", dir_ / "src/sub/out-by-two");
  stdfs::create_symlink("/etc/hostname", dir_ / "src/system");
  stdfs::create_directory_symlink(dir_, dir_ / "src/folder-out");

  auto l = local_.ListFiles(ctx_, ep);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->complete);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"absolute-in", "inside.txt", "relative-in",
                                                 "sub/deeper.txt"}));
  std::map<std::string, std::string> skipped;
  for (const auto& f : l->skipped)
    skipped[f.Path] = f.Reason;
  const std::string out = "link points outside the base";
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"absolute-out", out},
                                                         {"folder-out", out},
                                                         {"relative-out", out},
                                                         {"sub/out-by-two", out},
                                                         {"system", out}}));

  for (const char* rel : {"absolute-out", "relative-out", "sub/out-by-two"}) {
    SCOPED_TRACE(rel);
    auto r = local_.ReadFile(ctx_, ep, rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + (dir_ / "base" / rel).string() + ": " + out);
    EXPECT_FALSE(local_.ReadFileAt(ctx_, ep, rel, 1));
  }
  for (auto [rel, want] : {std::pair{"absolute-in", "inside"}, {"relative-in", "deeper"}}) {
    auto r = local_.ReadFile(ctx_, ep, rel);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::readAll(**r).value_or("<error>"), want);
  }
}

// A FIFO that appears where a file was listed fails the read or write at once.
TEST_F(LocalTest, FifosNeverBlock) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto r = local_.ReadFile(ctx_, ep_, "fifo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (dir_ / "fifo").string() + ": not a regular file");
  EXPECT_FALSE(local_.ReadFileAt(ctx_, ep_, "fifo", 3));
  std::string big(1 << 20, 'b');
  base::StringReader src(big);
  auto w = local_.WriteFile(ctx_, ep_, "fifo", src, 1 << 20);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + (dir_ / "fifo").string() + ": not a regular file");
  base::StringReader again(big);
  EXPECT_FALSE(local_.WriteFileAt(ctx_, ep_, "fifo", again, 0, 1 << 20));
}

TEST_F(LocalTest, InvalidPathsAreWrapped) {
  auto r = local_.ReadFile(ctx_, ep_, "../x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid path: path escapes base directory");
  base::StringReader src("data");
  ASSERT_FALSE(local_.WriteFile(ctx_, ep_, "../varnel-escape-probe", src, 4));
  EXPECT_FALSE(stdfs::exists(dir_.parent_path() / "varnel-escape-probe"));
}

TEST_F(LocalTest, OffsetOperations) {
  put("f.txt", "0123456789");
  auto bad = local_.ReadFileAt(ctx_, ep_, "f.txt", -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "seek f.txt to -1: invalid argument");

  base::StringReader five("abcde");
  ASSERT_TRUE(local_.WriteFileAt(ctx_, ep_, "deep/er/new.txt", five, 3, 5));
  EXPECT_EQ(get("deep/er/new.txt"), std::string(3, '\0') + "abcde");
}

// Reads into a buffer off a cache line go through an aligned one of the reader's: what reaches
// the caller must still be the file, at any start, from buffers both smaller and larger than it.
TEST_F(LocalTest, ReadsIntoUnalignedBuffersGiveTheFile) {
  std::string content(3 * base::kCopyBufferSize / 2 + 77, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + i / 4096);
  put("f.bin", content);
  base::IoBuffer buf(2 * base::kCopyBufferSize + 64);
  for (std::size_t start : {0, 16, 33}) {
    for (std::size_t size : {std::size_t{300} * 1024, 2 * base::kCopyBufferSize}) {
      auto in = local_.ReadFile(ctx_, ep_, "f.bin");
      ASSERT_TRUE(in);
      std::string got;
      for (;;) {
        auto n = (*in)->read(buf.span().subspan(start, size));
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data() + start), *n);
      }
      EXPECT_TRUE(got == content) << "start " << start << ", buffer " << size;
      EXPECT_TRUE((*in)->close());
    }
  }
  // A small read first must not hold the later, larger ones to its size.
  auto in = local_.ReadFile(ctx_, ep_, "f.bin");
  ASSERT_TRUE(in);
  auto small = (*in)->read(buf.span().subspan(16, 16 * 1024));
  auto large = (*in)->read(buf.span().subspan(16, 300 * 1024));
  ASSERT_TRUE(small && large);
  EXPECT_EQ(*large, std::size_t{300} * 1024);
  EXPECT_TRUE((*in)->close());
}

TEST_F(LocalTest, EmptyPathsMeanTheBase) {
  put("only.txt", "x");
  auto entries = local_.ReadDir(ctx_, ep_, "");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Path, "only.txt");

  Endpoint fresh = endpointAt(dir_ / "made" / "here");
  ASSERT_TRUE(local_.MkdirAll(ctx_, fresh, ""));
  EXPECT_TRUE(stdfs::is_directory(fresh.Path));
}

TEST_F(LocalTest, DeleteRemovesEmptyFoldersButNotFullOnes) {
  put("full/x.txt", "x");
  stdfs::create_directory(dir_ / "empty");
  EXPECT_TRUE(local_.DeleteFile(ctx_, ep_, "empty"));
  auto full = local_.DeleteFile(ctx_, ep_, "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "remove " + (dir_ / "full").string() + ": directory not empty");
}

// A source that exposes its descriptor; counts what went through the kernel.
class CountingFdReader : public base::Reader {
 public:
  explicit CountingFdReader(base::ReadCloser& inner) : inner_(inner) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override { return inner_.read(buf); }
  int fd() const override { return inner_.fd(); }
  void consumed(std::uint64_t n) override { kernel += n; }
  std::uint64_t kernel = 0;

 private:
  base::ReadCloser& inner_;
};

TEST_F(LocalTest, LocalToLocalCopiesStayInTheKernel) {
  std::string content(3 << 20, 'q');
  content[12345] = 'z';
  put("src.bin", content);
  auto src = local_.ReadFile(ctx_, ep_, "src.bin");
  ASSERT_TRUE(src);
  ASSERT_GE((*src)->fd(), 0);
  CountingFdReader counting(**src);
  ASSERT_TRUE(local_.WriteFile(ctx_, ep_, "copy/dst.bin", counting, -1));
  EXPECT_TRUE((*src)->close());
  EXPECT_EQ(counting.kernel, content.size());
  EXPECT_EQ(get("copy/dst.bin"), content);
}

TEST_F(LocalTest, WriteErrorsKeepTheSystemsWords) {
  if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  base::StringReader src("data");
  auto r = local_.WriteFile(ctx_, endpointAt("/dev"), "full", src, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write /dev/full: no space left on device");
}

TEST_F(LocalTest, FileSizeReportsOtherErrors) {
  put("file.txt", "x");
  EXPECT_EQ(local_.FileSize(ctx_, ep_, "nope.txt").value_or(-1), 0);
  // A folder holds no file bytes: nothing to resume from.
  put("dir/inside.txt", std::string(5000, 'i'));
  EXPECT_EQ(local_.FileSize(ctx_, ep_, "dir").value_or(-1), 0);
  auto r = local_.FileSize(ctx_, ep_, "file.txt/under");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos);
}

// Writes below the base never pass through a symbolic link: a link to a folder elsewhere, or
// one in place of the file, fails the write, and nothing outside the base changes. The base
// itself may be reached through a link.
TEST_F(LocalTest, WritesNeverFollowALinkBelowTheBase) {
  const stdfs::path outside = dir_ / "outside";
  put("outside/notes.txt", "outside");
  put("outside/target.txt", "target");
  put("base/keep.txt", "k");
  stdfs::create_directory_symlink(outside, dir_ / "base/sub");
  stdfs::create_symlink(outside / "target.txt", dir_ / "base/file-link");
  const Endpoint ep = endpointAt(dir_ / "base");
  const std::string sub = (dir_ / "base/sub").string();
  const std::string fileLink = (dir_ / "base/file-link").string();

  struct Case {
    const char* name;
    std::function<base::Status()> write;
    std::string link;
  };
  base::StringReader src("new bytes");
  const Case cases[] = {
      {"a file below the link", [&] { return local_.WriteFile(ctx_, ep, "sub/notes.txt", src, 9); },
       sub},
      {"at an offset", [&] { return local_.WriteFileAt(ctx_, ep, "sub/notes.txt", src, 0, 9); },
       sub},
      {"in a folder still to make",
       [&] { return local_.WriteFile(ctx_, ep, "sub/new/x.txt", src, 9); }, sub},
      {"a folder below the link", [&] { return local_.MkdirAll(ctx_, ep, "sub/made"); }, sub},
      {"a link in place of the file",
       [&] { return local_.WriteFile(ctx_, ep, "file-link", src, 9); }, fileLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.write();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "destination path holds a symbolic link: " + c.link);
  }
  EXPECT_EQ(get("outside/notes.txt"), "outside");
  EXPECT_EQ(get("outside/target.txt"), "target");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 2);

  stdfs::create_directory_symlink(dir_ / "base", dir_ / "via");
  base::StringReader fine("fine");
  ASSERT_TRUE(local_.WriteFile(ctx_, endpointAt(dir_ / "via"), "a/b.txt", fine, 4));
  EXPECT_EQ(get("base/a/b.txt"), "fine");
  ASSERT_TRUE(local_.MkdirAll(ctx_, endpointAt(dir_ / "via"), "c/d"));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "base/c/d"));
}

// Every file below root with its bytes, every folder as "/" and every link as "-> target".
std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The owner of the folder above a base puts a link in its place, to a folder the server may
// read and write but they may not: every call is refused with where the base now leads, and
// nothing there is read, written or deleted. Saving the place again accepts it.
TEST_F(LocalTest, ABaseThatNowLeadsElsewhereIsRefused) {
  put("home/base/keep.txt", "mine");
  put("root/secret.txt", "root's");
  put("root/sub/x.txt", "x");
  Endpoint ep = endpointAt(dir_ / "home/base");
  ep.BaseRealPath = savedBaseRealPath("local", ep.Path);
  ASSERT_FALSE(ep.BaseRealPath.empty());
  ASSERT_TRUE(local_.TestConnection(ctx_, ep));
  stdfs::rename(dir_ / "home/base", dir_ / "home/old");
  stdfs::create_directory_symlink(dir_ / "root", dir_ / "home/base");
  const auto before = tree(dir_ / "root");
  const std::string want = "base folder changed: " + ep.Path + " now leads to " +
                           savedBaseRealPath("local", (dir_ / "root").string());

  base::StringReader src("new bytes");
  auto failure = [](const auto& answer) { return answer ? "" : answer.error().message(); };
  const std::pair<const char*, std::function<std::string()>> calls[] = {
      {"test", [&] { return failure(local_.TestConnection(ctx_, ep)); }},
      {"list", [&] { return failure(local_.ListFiles(ctx_, ep)); }},
      {"read dir", [&] { return failure(local_.ReadDir(ctx_, ep, "sub")); }},
      {"read", [&] { return failure(local_.ReadFile(ctx_, ep, "secret.txt")); }},
      {"read at", [&] { return failure(local_.ReadFileAt(ctx_, ep, "sub/x.txt", 0)); }},
      {"write", [&] { return failure(local_.WriteFile(ctx_, ep, "secret.txt", src, 9)); }},
      {"write new", [&] { return failure(local_.WriteFile(ctx_, ep, "new/x.txt", src, 9)); }},
      {"write at", [&] { return failure(local_.WriteFileAt(ctx_, ep, "sub/x.txt", src, 0, 9)); }},
      {"mkdir", [&] { return failure(local_.MkdirAll(ctx_, ep, "made/deeper")); }},
      {"mkdir base", [&] { return failure(local_.MkdirAll(ctx_, ep, "")); }},
      {"delete", [&] { return failure(local_.DeleteFile(ctx_, ep, "secret.txt")); }},
      {"delete below", [&] { return failure(local_.DeleteFile(ctx_, ep, "sub/x.txt")); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), want);
  }
  EXPECT_EQ(tree(dir_ / "root"), before);

  ep.BaseRealPath = savedBaseRealPath("local", ep.Path);
  EXPECT_TRUE(local_.TestConnection(ctx_, ep));
  auto read = local_.ReadFile(ctx_, ep, "secret.txt");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(base::readAll(**read).value_or("<error>"), "root's");
}

// A base saved as a link (a mount point reached through one) is held to the link's target,
// and every call works through the link.
TEST_F(LocalTest, ABaseSavedAsALinkWorks) {
  put("volume/v.txt", "v");
  stdfs::create_directory_symlink(dir_ / "volume", dir_ / "mnt");
  Endpoint ep = endpointAt(dir_ / "mnt");
  ep.BaseRealPath = savedBaseRealPath("local", ep.Path);
  EXPECT_EQ(ep.BaseRealPath, savedBaseRealPath("local", (dir_ / "volume").string()));
  ASSERT_TRUE(local_.TestConnection(ctx_, ep));
  auto listed = local_.ListFiles(ctx_, ep);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(paths(*listed), std::vector<std::string>{"v.txt"});
  auto read = local_.ReadFile(ctx_, ep, "v.txt");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(base::readAll(**read).value_or("<error>"), "v");
  base::StringReader src("w");
  ASSERT_TRUE(local_.WriteFile(ctx_, ep, "a/w.txt", src, 1));
  ASSERT_TRUE(local_.MkdirAll(ctx_, ep, "b/c"));
  ASSERT_TRUE(local_.DeleteFile(ctx_, ep, "v.txt"));
  EXPECT_EQ(tree(dir_ / "volume"), (std::map<std::string, std::string>{
                                       {"a", "/"}, {"a/w.txt", "w"}, {"b", "/"}, {"b/c", "/"}}));
  EXPECT_EQ(savedBaseRealPath("sftp", ep.Path), "");
  EXPECT_EQ(savedBaseRealPath("local", (dir_ / "gone").string()), "");
}

// A call below a connection's base is held to the base's saved place; a path elsewhere (a
// pair kept from before its connection's base was changed) has none to be held to.
TEST(SavedPlaceAt, HoldsPathsBelowTheBaseOnly) {
  struct Case {
    std::string base, saved, path, want;
  };
  const Case cases[] = {
      {"/data", "/real", "/data", "/real"},
      {"/data", "/real", "/data/sub", "/real"},
      {"/data/", "/real", "/data/sub", "/real"},
      {"/data", "/real", "/data2", ""},
      {"/data", "/real", "/other", ""},
      {"/data", "", "/data/sub", ""},
      {"/", "/", "/anything", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    EXPECT_EQ(savedPlaceAt(c.base, c.saved, c.path), c.want);
  }
}

// A destination that is the very file being read (the same folder by another name, a hard
// link) is refused before anything is cut.
TEST_F(LocalTest, AWriteNeverCutsTheFileItReads) {
  const std::string content(100000, 'c');
  put("src/a.bin", content);
  stdfs::create_directories(dir_ / "other");
  stdfs::create_hard_link(dir_ / "src/a.bin", dir_ / "other/a.bin");
  const Endpoint src = endpointAt(dir_ / "src");
  for (const auto& dst :
       {endpointAt(dir_ / "src"), endpointAt(dir_ / "other"), endpointAt(dir_ / "src/.")}) {
    for (bool atOffset : {false, true}) {
      SCOPED_TRACE(dst.Path + (atOffset ? " at an offset" : ""));
      auto reader = local_.ReadFile(ctx_, src, "a.bin");
      ASSERT_TRUE(reader) << reader.error().message();
      auto st = atOffset ? local_.WriteFileAt(ctx_, dst, "a.bin", **reader, 0, -1)
                         : local_.WriteFile(ctx_, dst, "a.bin", **reader, -1);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "source and destination are the same file");
      EXPECT_EQ(get("src/a.bin"), content);
    }
  }
}

// A folder the listing cannot open is left out and named with the cause; the listing says it
// is incomplete. (Run as root, the test gives up root's override of file permissions.)
TEST_F(LocalTest, AnUnreadableFolderIsNamedWithItsCause) {
  put("open/a.txt", "a");
  put("locked/b.txt", "b");
  stdfs::permissions(dir_ / "locked", stdfs::perms::none);
  base::Result<Listing> l;
  {
    testing::WithoutFileAccessOverride unprivileged;
    ASSERT_TRUE(unprivileged.ok());
    l = local_.ListFiles(ctx_, ep_);
  }
  stdfs::permissions(dir_ / "locked", stdfs::perms::owner_all);
  ASSERT_TRUE(l);
  EXPECT_EQ(paths(*l), (std::vector<std::string>{"open/a.txt"}));
  ASSERT_EQ(l->skipped.size(), 1u);
  EXPECT_EQ(l->skipped[0].Path, "locked");
  EXPECT_EQ(l->skipped[0].Reason,
            "folder could not be read: open " + (dir_ / "locked").string() + ": permission denied");
  EXPECT_FALSE(l->complete);
}

}  // namespace
}  // namespace varnel::protocol
