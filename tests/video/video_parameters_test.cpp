/*
 * Checks how video parameters are ordered, and the named sizes, text form and hash of Dimensions.
 * Size enters the order only as an area, so the aspect ratio plays no part in it.
 */
#include <zentrel/video_parameters.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zentrel {
namespace {

TEST(VideoParametersTest, OrderedByAreaThenBitrateThenFps) {
  const VideoParameters wide{{400, 100}, {100000, 15}};  // area 40000
  const VideoParameters tall{{100, 400}, {100000, 15}};  // same area and encoding, not equal
  const VideoParameters cheaper{{200, 200}, {90000, 30}};
  const VideoParameters slower{{200, 200}, {100000, 10}};
  const VideoParameters larger{{320, 180}, {10, 1}};  // area 57600 beats any encoding
  const VideoParameters smaller{{160, 90}, {9000000, 60}};

  std::vector<VideoParameters> list{larger, slower, wide, smaller, cheaper};
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<VideoParameters>{smaller, cheaper, slower, wide, larger}));

  // Equivalent in order does not mean equal: both cover 40000 pixels with the same encoding, but
  // == tells their sizes apart. std::sort may place such a pair either way, so tall is not in the
  // list.
  EXPECT_TRUE(std::is_eq(wide <=> tall));
  EXPECT_NE(wide, tall);
  EXPECT_LT((VideoEncoding{100, 30}), (VideoEncoding{200, 1}));
  EXPECT_LT((VideoEncoding{100, 15}), (VideoEncoding{100, 30}));
}

TEST(DimensionsTest, NamedSizesAndDescription) {
  EXPECT_EQ(Dimensions::h720_169, (Dimensions{1280, 720}));
  EXPECT_EQ(Dimensions::h1440_43, (Dimensions{1920, 1440}));
  EXPECT_EQ(Dimensions::zero, (Dimensions{0, 0}));
  EXPECT_EQ(Dimensions::h1080_169.description(), "Dimensions(1920x1080)");
  EXPECT_EQ((Dimensions{-1, 7}).description(), "Dimensions(-1x7)");
  EXPECT_NE(std::hash<Dimensions>{}({1280, 720}), std::hash<Dimensions>{}({720, 1280}));
}

}  // namespace
}  // namespace zentrel
