#include "internal/transfer/place_markers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/protocol/local.hpp"
#include "internal/testing/temp_dir.hpp"

namespace varnel::transfer {
namespace {

namespace fs = std::filesystem;

class PlaceMarkersTest : public ::testing::Test {
 protected:
  // A local folder; as a remote side's (a server on this machine) when remote: then its
  // folders above are not searched.
  MarkerSide side(const fs::path& base, bool remote = false) const {
    protocol::Endpoint ep;
    ep.Protocol = remote ? "share" : "local";
    ep.Path = base.string();
    return {handler_, ep};
  }
  // The markers in the folder and below it.
  std::vector<std::string> markersIn(const fs::path& root) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (isPlaceMarker(e.path().string())) out.push_back(fs::relative(e.path(), root).string());
    return out;
  }
  // The owner's markers as the scan's listing of base hands them over.
  std::vector<std::string> listed(const fs::path& base, const std::string& tag) {
    auto listing = handler_->ListFiles(ctx_, side(base).ep);
    EXPECT_TRUE(listing) << listing.error().message();
    auto taken = takePlaceMarkers(*listing, tag);
    for (const auto& f : listing->files)
      EXPECT_FALSE(f.Path.find(tag) != std::string::npos) << f.Path;
    return taken;
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<protocol::Handler> handler_ = protocol::NewLocal();
  varnel::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

// One folder is seen at the bases; a local folder inside the other side by the other side's
// marker in a folder above it; else one inside the other in the trees, whichever holds which.
TEST_F(PlaceMarkersTest, OneFolderOrOneInsideTheOtherIsSeenEitherWay) {
  fs::create_directories(root_ / "data/in");
  fs::create_directories(root_ / "other");
  struct Case {
    const char* name;
    fs::path src, dst;
    bool srcRemote, dstRemote, atBases, inTrees;
  };
  const Case cases[] = {
      {"one folder", root_ / "data", root_ / "data", true, true, true, true},
      {"a local destination inside the source", root_ / "data", root_ / "data/in", true, false,
       true, true},
      {"a local source inside the destination", root_ / "data/in", root_ / "data", false, true,
       true, true},
      {"the destination inside the source", root_ / "data", root_ / "data/in", true, true, false,
       true},
      {"the source inside the destination", root_ / "data/in", root_ / "data", true, true, false,
       true},
      {"apart", root_ / "data", root_ / "other", true, false, false, false},
      {"apart, both remote", root_ / "data", root_ / "other", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PlaceMarkers markers(ctx_, side(c.src, c.srcRemote), side(c.dst, c.dstRemote), "pair");
      ASSERT_TRUE(markers.placed());
      EXPECT_EQ(markers.seenAtBases(ctx_), c.atBases);
      const auto srcMarkers = listed(c.src, markers.tag());
      const auto dstMarkers = listed(c.dst, markers.tag());
      const auto v = markers.afterScan(ctx_, srcMarkers, &dstMarkers);
      EXPECT_EQ(v.same, c.inTrees);
      EXPECT_EQ(v.unproved, "");
    }
    EXPECT_TRUE(markersIn(root_).empty()) << "deleted on the way out";
  }
}

// A remote destination that neither takes a marker nor can be listed (a file, here): nothing
// proves it is not inside the source, and the verdict says why.
TEST_F(PlaceMarkersTest, ASideThatNeitherTakesAMarkerNorListsCannotBeToldApart) {
  fs::create_directories(root_ / "data/in");
  std::ofstream{root_ / "data/in/b.txt"};
  PlaceMarkers markers(ctx_, side(root_ / "data"), side(root_ / "data/in/b.txt", true), "pair");
  EXPECT_EQ(markersIn(root_).size(), 1u) << "the source's only";
  EXPECT_FALSE(markers.seenAtBases(ctx_));
  const auto v = markers.afterScan(ctx_, listed(root_ / "data", markers.tag()), nullptr);
  EXPECT_FALSE(v.same);
  EXPECT_EQ(v.unproved.rfind("the destination's folder cannot be listed: ", 0), 0u) << v.unproved;
  markers.remove(ctx_);
  EXPECT_TRUE(markersIn(root_).empty());
}

// The owner's markers that an earlier run left are deleted once seen in a base; those of
// another owner, and those of a run of the same owner still going, stay.
TEST_F(PlaceMarkersTest, TheOwnersLeftoversAreDeletedFromTheBases) {
  fs::create_directories(root_ / "src");
  fs::create_directories(root_ / "dst");
  const std::string own = placeMarkerTag("pair");
  const std::string foreign = placeMarkerTag("another pair") + "0123456789abcdef";
  for (const fs::path& f : {root_ / "src" / (own + "dead"), root_ / "dst" / (own + "dead"),
                            root_ / "src" / foreign, root_ / "dst" / foreign})
    std::ofstream{f};
  PlaceMarkers running(ctx_, side(root_ / "src"), side(root_ / "dst"), "pair");
  PlaceMarkers next(ctx_, side(root_ / "src"), side(root_ / "dst"), "pair");
  EXPECT_FALSE(next.seenAtBases(ctx_));
  EXPECT_FALSE(fs::exists(root_ / "src" / (own + "dead")));
  EXPECT_FALSE(fs::exists(root_ / "dst" / (own + "dead")));
  EXPECT_TRUE(fs::exists(root_ / "src" / foreign));
  EXPECT_TRUE(fs::exists(root_ / "dst" / foreign));
  EXPECT_EQ(markersIn(root_).size(), 6u) << "the running one's two and next's two stay";
}

}  // namespace
}  // namespace varnel::transfer
