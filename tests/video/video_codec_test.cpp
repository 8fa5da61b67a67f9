/*
 * Checks the fixed set of video codecs and the two ways to look one up. The first test walks the
 * whole list against a table, so that names, backup and SVC flags and the order of the list are
 * pinned together. The second gives the same texts to the name lookup and the mime type lookup, so
 * a text that one accepts is also seen to be refused by the other.
 */
#include <zentrel/video_codec.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace zentrel {
namespace {

TEST(VideoCodecTest, FixedCodecs) {
  struct Expected {
    const VideoCodec& codec;
    const char* name;
    bool isBackup;
    bool isSVC;
  };
  const Expected expected[] = {
      {VideoCodec::h264(), "h264", true, false},
      {VideoCodec::vp8(), "vp8", true, false},
      {VideoCodec::vp9(), "vp9", false, true},
      {VideoCodec::av1(), "av1", false, true},
  };
  // Stops the test on a size mismatch, because the loop below indexes all() up to the table's
  // length.
  ASSERT_EQ(VideoCodec::all().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(VideoCodec::all()[i], e.codec) << e.name;
    EXPECT_EQ(e.codec.name(), e.name);
    EXPECT_EQ(e.codec.mediaType(), "video");
    EXPECT_EQ(e.codec.mimeType(), std::string("video/") + e.name);
    EXPECT_EQ(e.codec.isBackup(), e.isBackup) << e.name;
    EXPECT_EQ(e.codec.isSVC(), e.isSVC) << e.name;
  }
  EXPECT_EQ(VideoCodec::allBackup(), (std::vector<VideoCodec>{VideoCodec::h264(), VideoCodec::vp8()}));
  EXPECT_EQ(VideoCodec::vp8().description(), "VideoCodec(name: vp8)");
  EXPECT_NE(VideoCodec::vp8(), VideoCodec::vp9());
  // A set drops equal elements, so a size of 4 shows that hashing and equality keep the codecs
  // apart.
  const std::unordered_set<VideoCodec> set(VideoCodec::all().begin(), VideoCodec::all().end());
  EXPECT_EQ(set.size(), 4u);
}

TEST(VideoCodecTest, LookupByNameAndMimeType) {
  struct Case {
    const char* text;
    std::optional<VideoCodec> byName;
    std::optional<VideoCodec> byMimeType;
  };
  // Both lookups ignore case but do not trim: "vp8 " with its trailing space finds nothing. The
  // mime type lookup ignores whatever follows a second slash.
  const Case cases[] = {
      {"vp8", VideoCodec::vp8(), std::nullopt},  // a bare name is no mime type
      {"H264", VideoCodec::h264(), std::nullopt},
      {"video/VP8", std::nullopt, VideoCodec::vp8()},
      {"Video/AV1", std::nullopt, VideoCodec::av1()},
      {"video/vp9/extra", std::nullopt, VideoCodec::vp9()},
      {"audio/opus", std::nullopt, std::nullopt},
      {"audio/vp8", std::nullopt, std::nullopt},
      {"video/h265", std::nullopt, std::nullopt},
      {"video/", std::nullopt, std::nullopt},
      {"/vp8", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"vp8 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoCodec::fromName(c.text), c.byName) << '"' << c.text << '"';
    EXPECT_EQ(VideoCodec::fromMimeType(c.text), c.byMimeType) << '"' << c.text << '"';
  }
  // The found codec carries the fixed codec's fields, not the caller's spelling.
  EXPECT_EQ(VideoCodec::fromMimeType("VIDEO/VP9")->name(), "vp9");
  EXPECT_TRUE(VideoCodec::fromMimeType("VIDEO/VP9")->isSVC());
}

}  // namespace
}  // namespace zentrel
