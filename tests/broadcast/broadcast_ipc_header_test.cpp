/*
 * Checks the binary property list form of the broadcast header in both directions. Fixture files
 * from another writer are decoded, headers encoded here are printed by a Python reader, and a
 * round trip covers extreme values, so an error shared by our encoder and decoder cannot hide.
 * Malformed input must end in a PropertyListError of the right kind. The reserved field of an
 * audio description is left out of the encoding and is zero after decoding, which the expectations
 * allow for.
 */
#include "broadcast/broadcast_ipc_header.h"

#include "broadcast/property_list_error.h"
#include "platform/test_temp_directory.h"

#include <zentrel/audio_stream_basic_description.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace zentrel {
namespace {

const std::filesystem::path kFixtures = ZENTREL_BROADCAST_FIXTURES;

// A file that cannot be opened is recorded as a failure and yields no bytes, so the test goes on
// and the decode of the empty data is reported as well.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Describes linear PCM with one frame per packet, which is why the bytes per packet and per frame
// take the same value.
AudioStreamBasicDescription description(double rate, std::uint32_t flags, std::uint32_t bytesPerFrame,
                                        std::uint32_t channels, std::uint32_t bits) {
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = flags;
  d.mBytesPerPacket = bytesPerFrame;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = bytesPerFrame;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bits;
  return d;
}

TEST(BroadcastIPCHeaderTest, DecodesTreesWrittenByAnotherWriter) {
  struct Case {
    const char* file;
    BroadcastIPCHeader expected;
  };
  // The wide image has a width of 5,000,000,000, more than 32 bits can hold, and extra keys that
  // must be ignored. A negative width decodes too: the header does not judge sizes.
  const Case cases[] = {
      {"image_1920x1080_90", BroadcastIPCHeader::image({1920, 1080}, VideoRotation::_90)},
      {"image_wide_ints_extra_keys", BroadcastIPCHeader::image({5'000'000'000, 70'000}, VideoRotation::_270)},
      {"image_negative_width", BroadcastIPCHeader::image({-1, 2}, VideoRotation::_0)},
      {"audio_48k_stereo_float", BroadcastIPCHeader::audio({1024, description(48000, 9, 8, 2, 32)})},
      {"audio_44k_mono_int16_max_fields",
       BroadcastIPCHeader::audio({std::numeric_limits<std::int32_t>::max(),
                                  description(44100, 0xFFFFFFFF, 2, 1, 16)})},
      {"wants_audio_true", BroadcastIPCHeader::wantsAudio(true)},
      {"wants_audio_false", BroadcastIPCHeader::wantsAudio(false)},
  };
  for (const auto& c : cases) {
    const auto bytes = readFile(kFixtures / "headers" / (std::string(c.file) + ".bplist"));
    try {
      EXPECT_EQ(BroadcastIPCHeader::decode(bytes), c.expected) << c.file;
    } catch (const PropertyListError& error) {
      ADD_FAILURE() << c.file << ": " << error.what();
    }
  }
}

TEST(BroadcastIPCHeaderTest, RejectsMalformedTrees) {
  using Kind = PropertyListError::Kind;
  const std::string oneKey = "Invalid number of keys found, expected one.";
  struct Case {
    const char* file;
    Kind kind;
    std::string text;  // exact when not empty
  };
  // The kind tells the faults apart: a number out of range is corrupted data, a value of another
  // type a mismatch, an absent key and a too short array have kinds of their own. Where the text
  // is empty, the message is not compared. The XML list is refused although its format is a valid
  // property list elsewhere.
  const Case cases[] = {
      {"two_known_keys.bplist", Kind::typeMismatch, oneKey},
      {"no_known_key.bplist", Kind::typeMismatch, oneKey},
      {"empty_dictionary.bplist", Kind::typeMismatch, oneKey},
      {"rotation_45.bplist", Kind::dataCorrupted, "Cannot initialize VideoRotation from invalid Int value 45"},
      {"top_level_array.bplist", Kind::typeMismatch, ""},
      {"image_missing_rotation.bplist", Kind::keyNotFound, ""},
      {"image_width_string.bplist", Kind::typeMismatch, ""},
      {"audio_sample_count_over_int32.bplist", Kind::dataCorrupted, ""},
      {"audio_short_description.bplist", Kind::valueNotFound, ""},
      {"audio_field_over_uint32.bplist", Kind::dataCorrupted, ""},
      {"wants_audio_integer.bplist", Kind::typeMismatch, ""},
      {"wants_audio_xml.plist", Kind::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    const auto bytes = readFile(kFixtures / "headers" / c.file);
    try {
      BroadcastIPCHeader::decode(bytes);
      ADD_FAILURE() << c.file << " decoded";
    } catch (const PropertyListError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.file << ": " << error.what();
      // The kind alone would not tell a wrong number of keys from another mismatch, so the exact
      // message is compared where one is given.
      if (!c.text.empty()) EXPECT_EQ(error.what(), c.text) << c.file;
    }
  }

  // Bytes that are no property list at all, or one cut short.
  auto valid = BroadcastIPCHeader::wantsAudio(true).encode();
  // No bytes, the bare file signature, a valid list without its last byte, and noise. A binary
  // property list is read from the trailer at its end, so losing a single byte is enough to break
  // it.
  const std::vector<std::vector<std::uint8_t>> broken = {
      {}, {'b', 'p', 'l', 'i', 's', 't', '0', '0'}, {valid.begin(), valid.end() - 1}, {0xFF, 0x00, 0x12}};
  for (const auto& bytes : broken) {
    try {
      BroadcastIPCHeader::decode(bytes);
      ADD_FAILURE() << bytes.size() << " bytes decoded";
    } catch (const PropertyListError& error) {
      EXPECT_EQ(error.kind(), Kind::dataCorrupted) << bytes.size();
      EXPECT_STREQ(error.what(), "The given data was not a valid property list.");
    }
  }
}

// Our encodings as an independent reader sees them: Python's plistlib.
TEST(BroadcastIPCHeaderTest, EncodingsReadByAnotherReader) {
  // The fraction in the rate shows that it is written as a real number and not rounded to an
  // integer.
  auto reserved = description(44100.5, 12, 4, 2, 16);
  reserved.mReserved = 77;  // never transmitted
  struct Case {
    BroadcastIPCHeader header;
    const char* tree;
  };
  // The description is a flat array of eight values in field order, without the reserved one: for
  // the first audio case the rate 44100.5, the format, flags 12, then 4, 1, 4, 2 and 16. Flags of
  // 0xFFFFFFFF must read as 4294967295, not -1, whereas a sample count of -1 keeps its sign.
  const Case cases[] = {
      {BroadcastIPCHeader::wantsAudio(true), R"({"wantsAudio": {"_0": true}})"},
      {BroadcastIPCHeader::wantsAudio(false), R"({"wantsAudio": {"_0": false}})"},
      {BroadcastIPCHeader::image({1920, 1080}, VideoRotation::_90),
       R"({"image": {"_0": {"height": 1080, "width": 1920}, "_1": 90}})"},
      {BroadcastIPCHeader::image({-5, 3'000'000'000}, VideoRotation::_180),
       R"({"image": {"_0": {"height": 3000000000, "width": -5}, "_1": 180}})"},
      {BroadcastIPCHeader::image({std::numeric_limits<std::int64_t>::max(), 0}, VideoRotation::_270),
       R"({"image": {"_0": {"height": 0, "width": 9223372036854775807}, "_1": 270}})"},
      {BroadcastIPCHeader::audio({480, reserved}),
       R"({"audio": {"_0": {"description": [44100.5, 1819304813, 12, 4, 1, 4, 2, 16], "sampleCount": 480}}})"},
      {BroadcastIPCHeader::audio({-1, description(48000, 0xFFFFFFFF, 8, 2, 32)}),
       R"({"audio": {"_0": {"description": [48000.0, 1819304813, 4294967295, 8, 1, 8, 2, 32], "sampleCount": -1}}})"},
  };
  test::TempDirectory dir;
  std::string command = std::string(ZENTREL_PYTHON3) + " " + (kFixtures / "read_header.py").string();
  // One reader process gets all the files, in the order of the cases, so line i of its output
  // belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir.path() / (std::to_string(i) + ".bplist");
    const auto bytes = cases[i].header.encode();
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the reader is started.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    command += " " + path.string();
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  // Checked before the lines are compared, because a reader that stopped halfway would make the
  // comparison misleading. The output so far goes into the message.
  ASSERT_EQ(::pclose(pipe), 0) << "the reader failed on our bytes:\n" << output;

  std::istringstream lines(output);
  std::string line;
  for (const auto& c : cases) {
    // A missing line stops the test here; going on would compare a case with text that is not its
    // own.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, c.tree) << c.header.description();
  }
}

TEST(BroadcastIPCHeaderTest, RoundTripsWithReservedZeroed) {
  // The numbers agree with each other: 3 channels of 64 bits are 3 x 8 = 24 bytes per frame.
  auto reserved = description(96000.25, 0x29, 24, 3, 64);
  reserved.mReserved = 0xDEADBEEF;
  const BroadcastIPCHeader headers[] = {
      BroadcastIPCHeader::wantsAudio(true),
      BroadcastIPCHeader::image({std::numeric_limits<std::int64_t>::min(), 1}, VideoRotation::_0),
      BroadcastIPCHeader::image({640, 480}, VideoRotation::_270),
      BroadcastIPCHeader::audio({std::numeric_limits<std::int32_t>::min(), reserved}),
      BroadcastIPCHeader::audio({0, AudioStreamBasicDescription{}}),
  };
  for (const auto& header : headers) {
    auto expected = header;
    // Null for the image and wantsAudio headers, which must come back unchanged. For audio the
    // expectation is rebuilt from a copy with the reserved field set to 0, so 0xDEADBEEF has to be
    // lost on the way.
    if (const auto* audio = header.get<BroadcastIPCHeader::Audio>()) {
      auto metadata = audio->metadata;
      metadata.description.mReserved = 0;
      expected = BroadcastIPCHeader::audio(metadata);
    }
    EXPECT_EQ(BroadcastIPCHeader::decode(header.encode()), expected) << header.description();
  }
}

// The log text is a full account of the header, including the reserved field that is never sent.
// The rate keeps its decimal part even when whole, as in 48000.0.
TEST(BroadcastIPCHeaderTest, DescriptionsForLogs) {
  EXPECT_EQ(BroadcastIPCHeader::wantsAudio(true).description(), "wantsAudio(true)");
  EXPECT_EQ(BroadcastIPCHeader::image({1920, 1080}, VideoRotation::_90).description(),
            "image(Metadata(width: 1920, height: 1080), _90)");
  EXPECT_EQ(BroadcastIPCHeader::audio({2, description(48000, 9, 8, 2, 32)}).description(),
            "audio(Metadata(sampleCount: 2, description: AudioStreamBasicDescription(mSampleRate: 48000.0, "
            "mFormatID: 1819304813, mFormatFlags: 9, mBytesPerPacket: 8, mFramesPerPacket: 1, "
            "mBytesPerFrame: 8, mChannelsPerFrame: 2, mBitsPerChannel: 32, mReserved: 0)))");
}

TEST(VideoRotationTest, OnlyQuarterTurns) {
  EXPECT_EQ(videoRotationFromRawValue(0), VideoRotation::_0);
  EXPECT_EQ(videoRotationFromRawValue(90), VideoRotation::_90);
  EXPECT_EQ(videoRotationFromRawValue(180), VideoRotation::_180);
  EXPECT_EQ(videoRotationFromRawValue(270), VideoRotation::_270);
  // Angles are not normalised: -90 is not taken as 270, nor 360 as 0.
  for (const std::int64_t other : {45, -90, 360, 1}) EXPECT_EQ(videoRotationFromRawValue(other), std::nullopt);
}

}  // namespace
}  // namespace zentrel
