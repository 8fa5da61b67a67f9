/*
 * Runs the command-line tool as child processes and judges it by its exit code, its printed lines
 * and the files it leaves. In the first two tests a publisher and a subscriber meet in one room on
 * a test server, and small readers here decode the snapshot and the recording. Who starts first
 * matters: the first test waits for the published tracks before it subscribes, the second connects
 * the subscriber first so that it sees tracks come and go. The last test starts no server, as
 * wrong flags must end the tool before it joins.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "engine/tone_analyzer.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;

// Every token here is minted for this room, which is what brings publisher and viewer together.
const std::string kRoom = "studio";

// Counts matches that do not overlap; a default-made iterator marks the end. The iterators refer
// to both arguments without copying them, so a temporary regex works only because it lives until
// the call returns.
std::ptrdiff_t countMatches(const std::string& text, const std::regex& pattern) {
  return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
}

// A directory of the test's own, removed afterwards.
class ScratchDirectory {
 public:
  // mkdtemp writes the chosen name over the X's, so it needs a writable string. If it fails, the
  // throw leaves no object, so the destructor never runs on an empty path.
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zentrel-cli-subscribe-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// `zentrel-cli publish` with the pattern at 320x180 and the 440 Hz tone.
test::ChildProcess startPublisher(const server::Server& server, const std::string& duration) {
  // The identity "cli" in the token is the name the subscriber's lines are matched against, as in
  // "from cli" and "cli/camera".
  return test::ChildProcess(ZENTREL_CLI,
                            {"publish", "--url", server.url(), "--video", "pattern", "--width", "320", "--height",
                             "180", "--fps", "15", "--audio", "tone", "--duration", duration},
                            {"ZENTREL_TOKEN=" + server.mintToken("cli", kRoom)});
}

// Three bytes per pixel, rows without padding. Both sizes stay 0 after a failed read, so checking
// the size also catches the failure.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// Decoded with libpng's simplified reader; empty on any failure.
Picture readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Set between the two libpng calls: the first fills in the image's own format, and both the
  // buffer size and the decoding follow this field. At 320x180 the buffer is 320 * 180 * 3 =
  // 172800 bytes.
  image.format = PNG_FORMAT_RGB;
  Picture picture;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  return picture;
}

// fileSize is measured, while riffSize and dataSize are what the header claims, so that a test can
// compare them. Samples of several channels are interleaved.
struct Wav {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bits = 0;
  std::uint32_t riffSize = 0;
  std::uint32_t dataSize = 0;
  std::uintmax_t fileSize = 0;
  std::vector<std::int16_t> samples;
};

// The canonical 44-byte header and the samples after it.
Wav readWav(const std::string& path) {
  Wav wav;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  wav.fileSize = bytes.size();
  // The length is tested first, which keeps the tag comparisons within the bytes read. A file with
  // another chunk before "data" also counts as unreadable: everything but fileSize stays zero.
  if (bytes.size() < 44 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      std::string(bytes.begin() + 8, bytes.begin() + 16) != "WAVEfmt " ||
      std::string(bytes.begin() + 36, bytes.begin() + 40) != "data") {
    return wav;
  }
  // WAV numbers are little-endian, so they are put together byte by byte whatever the machine's
  // own order. The bytes 80 BB 00 00 give 0xBB80 from the low half and 0 from the high half, which
  // is 48000.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | std::uint32_t{u16(at + 2)} << 16); };
  wav.riffSize = u32(4);
  wav.format = u16(20);
  wav.channels = u16(22);
  wav.sampleRate = u32(24);
  wav.bits = u16(34);
  wav.dataSize = u32(40);
  // Reads to the end of the file, not to dataSize, and drops an odd last byte.
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) wav.samples.push_back(static_cast<std::int16_t>(u16(at)));
  return wav;
}

// Level relative to a full scale of 32768: a constant sample of 3277 has an RMS near 0.1 and gives
// about -20. Pure silence gives -200, because its logarithm would be minus infinity.
double rmsDbfs(const std::int16_t* samples, std::size_t count) {
  double squares = 0;
  for (std::size_t i = 0; i < count; ++i) squares += double(samples[i]) * samples[i];
  const double rms = std::sqrt(squares / static_cast<double>(count)) / 32768.0;
  return rms > 0 ? 20 * std::log10(rms) : -200;
}

// `zentrel-cli subscribe` joins after the publisher, prints both tracks,
// reports each second the video's rate and size and the audio's level,
// and on leaving writes the last frame as PNG and what it heard as WAV.
TEST(CliSubscribeTest, ReceivesAPublisherReportsEachSecondAndWritesASnapshotAndAWav) {
  // Declared before the child processes, so it is destroyed after them and the directory outlives
  // the tool that writes into it.
  ScratchDirectory scratch;
  const auto snapshot = scratch.file("last.png");
  const auto wavPath = scratch.file("heard.wav");
  auto server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  // Sixty seconds outlast the subscriber's ten, so the tracks should not end under it.
  auto publisher = startPublisher(*server, "60");
  ASSERT_TRUE(publisher.waitForOutput("published audio microphone", 60s)) << publisher.output() << publisher.errors();

  test::ChildProcess cli(ZENTREL_CLI,
                         {"subscribe", "--url", server->url(), "--snapshot", snapshot, "--wav", wavPath, "--duration",
                          "10"},
                         {"ZENTREL_TOKEN=" + server->mintToken("viewer", kRoom)});
  const auto code = cli.waitForExit(90s);
  const std::string output = cli.output();
  ASSERT_TRUE(code.has_value()) << output << cli.errors();
  EXPECT_EQ(*code, 0) << output << cli.errors();

  EXPECT_TRUE(std::regex_search(output, std::regex(R"(subscribed video camera \(TR_\w+\) from cli, source camera)")))
      << output;
  EXPECT_TRUE(
      std::regex_search(output, std::regex(R"(subscribed audio microphone \(TR_\w+\) from cli, source microphone)")))
      << output;
  // The rate is of frames really decoded, the size theirs; the audio line
  // carries a level above silence.
  EXPECT_GE(countMatches(output, std::regex(R"(video cli/camera: [1-9][0-9.]* fps 320x180)")), 3) << output;
  // The minus sign is part of the pattern, so the level must be below full scale. Three lines out
  // of ten seconds leave room for a slow start.
  EXPECT_GE(countMatches(output, std::regex(R"(audio cli/microphone: -[0-9]+\.[0-9] dBFS \(mix\))")), 3) << output;
  // The pattern's frame stamps: the second's last frame number grows from
  // line to line, and on leaving a summary tells which frames came and how
  // late, in order.
  std::vector<long> numbers;
  const std::regex numbered(R"(video cli/camera: [0-9.]+ fps 320x180 frame ([0-9]+) latency [0-9.]+ ms)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), numbered); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stol((*it)[1]));
  }
  EXPECT_GE(numbers.size(), 3u) << output;
  // Looks for a neighbouring pair where the first is not smaller, so finding none means strictly
  // growing: 14, 29, 44 passes, while 14, 29, 29 stops at the second pair.
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<long>()) == numbers.end())
      << output;
  std::smatch summary;
  // Groups 1 and 2 count decoded frames and stamps read, 3 and 4 are the first and last frame
  // number, 5 and 6 the median and p99 latency. The "0 out of order" is literal, so a single
  // reordered frame makes the match fail.
  ASSERT_TRUE(std::regex_search(
      output, summary,
      std::regex(R"(frames cli/camera: ([0-9]+) decoded in [0-9.]+ s \([0-9.]+ fps\); stamps read ([0-9]+): frames )"
                 R"(([0-9]+) to ([0-9]+), [0-9]+ skipped, 0 out of order; latency median ([0-9.]+) ms, p99 ([0-9.]+) ms)")))
      << output;
  const long decoded = std::stol(summary[1]), stamped = std::stol(summary[2]);
  EXPECT_GT(stamped, decoded / 2) << output;
  EXPECT_LE(stamped, decoded) << output;
  // Without duplicates, the inclusive range must have room for every stamp read: frames 10 to 150
  // allow at most 141.
  EXPECT_GE(std::stol(summary[4]) - std::stol(summary[3]) + 1, stamped) << output;
  EXPECT_GE(std::stol(summary[4]), numbers.empty() ? 0 : numbers.back()) << output;
  EXPECT_GT(std::stod(summary[5]), 0) << output;
  EXPECT_LE(std::stod(summary[5]), std::stod(summary[6])) << output;
  EXPECT_NE(output.find("snapshot: " + snapshot + ", 320x180"), std::string::npos) << output;
  EXPECT_NE(output.find("left the room"), std::string::npos) << output;

  const Picture picture = readPng(snapshot);
  ASSERT_EQ(picture.width, 320);
  ASSERT_EQ(picture.height, 180);
  // The pattern's bars, not a blank frame: many distinct colours.
  std::vector<std::uint32_t> colours;
  // Takes every 97th pixel, about 594 of the 57600. As 97 shares no factor with the width of 320,
  // the samples wander over the columns instead of hitting the same few.
  for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3 * 97) {
    colours.push_back(std::uint32_t{picture.rgb[i]} << 16 | std::uint32_t{picture.rgb[i + 1]} << 8 | picture.rgb[i + 2]);
  }
  std::sort(colours.begin(), colours.end());
  // unique only drops equal neighbours, hence the sort before it.
  EXPECT_GE(std::unique(colours.begin(), colours.end()) - colours.begin(), 5);

  const Wav wav = readWav(wavPath);
  ASSERT_EQ(wav.format, 1);  // PCM
  ASSERT_EQ(wav.bits, 16);
  // Also guards the loop below, which steps by the channel count and would never end on zero.
  ASSERT_GE(wav.channels, 1);
  ASSERT_EQ(wav.sampleRate, 48000u);
  // The sizes were fixed up when the file was completed.
  EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
  // The RIFF size leaves out its own tag and size field: a file of 1000 bytes states 992 here and
  // 956 as data.
  EXPECT_EQ(wav.riffSize, wav.fileSize - 8);
  // First channel only; a mono tone is in each.
  std::vector<std::int16_t> mono;
  for (std::size_t i = 0; i < wav.samples.size(); i += wav.channels) mono.push_back(wav.samples[i]);
  ASSERT_GE(mono.size(), 2u * wav.sampleRate) << "less than two seconds of audio";
  // The loudest stretch of the size the spectrum takes holds the tone.
  const std::size_t window = test::Spectrum::kSize;
  std::size_t loudest = 0;
  // Below the -200 that rmsDbfs gives for silence, so the first window is always taken.
  double loudestLevel = -300;
  // Windows overlap by half, so a tone that straddles the edge of one lies further inside the
  // next.
  for (std::size_t start = 0; start + window <= mono.size(); start += window / 2) {
    const double level = rmsDbfs(&mono[start], window);
    if (level > loudestLevel) {
      loudestLevel = level;
      loudest = start;
    }
  }
  EXPECT_GT(loudestLevel, -40) << "the WAV is (nearly) silent";
  test::Spectrum spectrum(static_cast<int>(wav.sampleRate));
  std::vector<float> samples(mono.begin() + static_cast<std::ptrdiff_t>(loudest),
                             mono.begin() + static_cast<std::ptrdiff_t>(loudest + window));
  for (auto& sample : samples) sample /= 32768.0f;
  spectrum.add(samples.data(), samples.size());
  // A spectrum is only as fine as its bins, so the tolerance is counted in bins rather than hertz.
  EXPECT_NEAR(spectrum.dominantFrequency(), 440, 3 * spectrum.binHz());
  EXPECT_TRUE(spectrum.hasPeakAt(440));
}

// Tracks are also printed as they go: when the publisher leaves, the
// subscriber tells of the unsubscribe and unpublish, and Ctrl-C (SIGINT)
// ends it cleanly.
TEST(CliSubscribeTest, TellsOfTracksThatGoAndLeavesOnInterrupt) {
  auto server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  test::ChildProcess cli(ZENTREL_CLI, {"subscribe", "--url", server->url()},
                         {"ZENTREL_TOKEN=" + server->mintToken("viewer", kRoom)});
  ASSERT_TRUE(cli.waitForOutput("event: connected", 60s)) << cli.output() << cli.errors();
  {
    auto publisher = startPublisher(*server, "4");
    ASSERT_TRUE(cli.waitForOutput("subscribed video camera", 60s)) << cli.output() << cli.errors();
    // The result is an optional, so a timeout compares unequal to 0 just as a failing exit code
    // does.
    ASSERT_EQ(publisher.waitForExit(60s), 0) << publisher.errors();
  }
  ASSERT_TRUE(cli.waitForOutput("track unpublished: audio microphone", 60s)) << cli.output() << cli.errors();
  ASSERT_TRUE(cli.waitForOutput("track unpublished: video camera", 60s)) << cli.output() << cli.errors();
  // Sent only after both unpublish lines, as an earlier interrupt could end the tool before it
  // told of them.
  cli.signal(SIGINT);
  const auto code = cli.waitForExit(60s);
  const std::string output = cli.output();
  ASSERT_TRUE(code.has_value()) << output << cli.errors();
  EXPECT_EQ(*code, 0) << cli.errors();
  EXPECT_TRUE(std::regex_search(output, std::regex(R"(unsubscribed video camera \(TR_\w+\) from cli, source camera)")))
      << output;
  EXPECT_NE(output.find("unsubscribed audio microphone"), std::string::npos) << output;
  EXPECT_NE(output.find("left the room"), std::string::npos) << output;
}

// Wrong usage ends at once with exit code 2 and says why, before joining.
TEST(CliSubscribeTest, RefusesWrongFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // "png" has the right letters but no dot, and "-1" is a number but a negative one, so neither a
  // bare suffix test nor plain number parsing is enough.
  const std::vector<Case> cases = {
      {{"--snapshot", "frame.gif"}, "--snapshot needs a name ending in .png, .jpg or .jpeg"},
      {{"--snapshot", "png"}, "--snapshot needs a name ending in .png, .jpg or .jpeg"},
      {{"--video", "pattern"}, "--video is for publish"},
      {{"--duration", "-1"}, "--duration needs a non-negative number"},
  };
  for (const auto& c : cases) {
    // URL and token are given so that the flag under test is the only thing to object to.
    std::vector<std::string> arguments = {"subscribe", "--url", "ws://127.0.0.1:1", "--token", "t"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    test::ChildProcess cli(ZENTREL_CLI, arguments);
    EXPECT_EQ(cli.waitForExit(30s), 2) << c.flags.front();
    EXPECT_NE(cli.errors().find(c.message), std::string::npos) << cli.errors();
    EXPECT_EQ(cli.output().find("joining"), std::string::npos) << cli.output();
  }
  test::ChildProcess listen(ZENTREL_CLI, {"listen", "--url", "ws://127.0.0.1:1", "--token", "t", "--snapshot", "a.png"});
  EXPECT_EQ(listen.waitForExit(30s), 2);
  EXPECT_NE(listen.errors().find("--snapshot is for subscribe"), std::string::npos) << listen.errors();
}

}  // namespace
}  // namespace zentrel
