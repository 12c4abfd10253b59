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
  MarkerSide side(const fs::path& base) const {
    protocol::Endpoint ep;
    ep.Protocol = "local";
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
  // The markers as the scan's listing of base hands them over.
  std::vector<std::string> listed(const fs::path& base) {
    auto listing = handler_->ListFiles(ctx_, side(base).ep);
    EXPECT_TRUE(listing) << listing.error().message();
    auto taken = takePlaceMarkers(*listing);
    for (const auto& f : listing->files)
      EXPECT_FALSE(isPlaceMarker(f.Path)) << f.Path;
    return taken;
  }

  base::Context ctx_ = base::Context::background();
  std::shared_ptr<protocol::Handler> handler_ = protocol::NewLocal();
  varnel::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(PlaceMarkersTest, OneFolderIsSeenAtTheBasesAndAFolderInsideInTheTrees) {
  fs::create_directories(root_ / "data/in");
  fs::create_directories(root_ / "other");
  struct Case {
    const char* name;
    fs::path src, dst;
    bool mirror, atBases, inTrees;
  };
  const Case cases[] = {
      {"one folder", root_ / "data", root_ / "data", false, true, true},
      {"the destination inside the source", root_ / "data", root_ / "data/in", false, false, true},
      {"a mirror into the source's parent", root_ / "data/in", root_ / "data", true, false, true},
      {"a copy into the source's parent", root_ / "data/in", root_ / "data", false, false, false},
      {"apart", root_ / "data", root_ / "other", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PlaceMarkers markers(ctx_, side(c.src), side(c.dst), "pair", c.mirror);
      ASSERT_TRUE(markers.placed());
      EXPECT_EQ(markers.watchesDestination(), c.mirror);
      EXPECT_EQ(markers.seenAtBases(ctx_), c.atBases);
      EXPECT_EQ(markers.seenInTrees(listed(c.src), listed(c.dst)), c.inTrees);
    }
    EXPECT_TRUE(markersIn(root_).empty()) << "deleted on the way out";
  }
}

TEST_F(PlaceMarkersTest, WhereTheDestinationTakesNoFileTheSourceCarriesTheMarker) {
  fs::create_directories(root_ / "data");
  std::ofstream{root_ / "a-file"};
  PlaceMarkers markers(ctx_, side(root_ / "data"), side(root_ / "a-file"), "pair", false);
  ASSERT_TRUE(markers.placed());
  EXPECT_TRUE(markers.watchesDestination());
  EXPECT_EQ(markersIn(root_ / "data").size(), 1u);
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
  PlaceMarkers running(ctx_, side(root_ / "src"), side(root_ / "dst"), "pair", true);
  PlaceMarkers next(ctx_, side(root_ / "src"), side(root_ / "dst"), "pair", false);
  EXPECT_FALSE(next.seenAtBases(ctx_));
  EXPECT_FALSE(fs::exists(root_ / "src" / (own + "dead")));
  EXPECT_FALSE(fs::exists(root_ / "dst" / (own + "dead")));
  EXPECT_TRUE(fs::exists(root_ / "src" / foreign));
  EXPECT_TRUE(fs::exists(root_ / "dst" / foreign));
  EXPECT_EQ(markersIn(root_).size(), 5u) << "the running one's two and next's one stay";
}

}  // namespace
}  // namespace varnel::transfer
