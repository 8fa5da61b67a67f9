#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/test_support.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

const std::string kRoom = "studio";

// Whether the server gets packets, frames and keyframes of the video and
// packets of the audio that `identity` publishes.
bool receivesVideoAndAudio(const server::Server& server, const std::string& identity) {
  bool video = false;
  bool audio = false;
  for (const auto& track : server.tracks(kRoom, identity)) {
    for (const auto& stream : track.streams) {
      if (track.info.type() == proto::VIDEO && stream.packets > 0 && stream.frames > 0 && stream.keyFrames > 0) {
        video = true;
      }
      if (track.info.type() == proto::AUDIO && stream.packets > 0 && stream.frames > 0) audio = true;
    }
  }
  return video && audio;
}

std::ptrdiff_t countMatches(const std::string& text, const std::regex& pattern) {
  return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
}

// `zentrel-cli publish` sends the generated pattern and a tone to a server:
// the server receives both, the tool prints each second the frame rate
// and bit rate it sends, and leaves on its own after --duration,
// unpublishing first.
TEST(CliPublishTest, PublishesAPatternAndAToneReportsEachSecondAndLeavesAfterTheDuration) {
  auto server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  test::ChildProcess cli(ZENTREL_CLI,
                         {"publish", "--url", server->url(), "--video", "pattern", "--width", "320", "--height", "180",
                          "--fps", "15", "--audio", "tone", "--duration", "8"},
                         {"ZENTREL_TOKEN=" + server->mintToken("cli", kRoom)});
  ASSERT_TRUE(cli.waitForOutput("published audio microphone", 60s)) << cli.output() << cli.errors();
  EXPECT_TRUE(eventually([&] { return receivesVideoAndAudio(*server, "cli"); }, 30s)) << cli.output();

  const auto code = cli.waitForExit(60s);
  const std::string output = cli.output();
  ASSERT_TRUE(code.has_value()) << output << cli.errors();
  EXPECT_EQ(*code, 0) << cli.errors();
  EXPECT_NE(output.find("published video camera (TR_"), std::string::npos) << output;
  // One layer without simulcast, so no rid; the rate and bit rate are those
  // of frames really sent.
  EXPECT_GE(countMatches(output, std::regex(R"(video camera: - 320x180 [1-9][0-9.]* fps [1-9][0-9.]*[KM]?bps)")), 3)
      << output;
  EXPECT_GE(countMatches(output, std::regex(R"(audio microphone: [1-9][0-9.]*[KM]?bps)")), 3) << output;
  EXPECT_NE(output.find("unpublished video camera"), std::string::npos) << output;
  EXPECT_NE(output.find("unpublished audio microphone"), std::string::npos) << output;
  EXPECT_NE(output.find("left the room"), std::string::npos) << output;
}

// The rates of the per-second lines of a one-layer video track of `size`.
std::vector<double> videoRates(const std::string& output, const std::string& size) {
  const std::regex line("video camera: - " + size + " ([0-9.]+) fps");
  std::vector<double> rates;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    rates.push_back(std::stod((*it)[1].str()));
  }
  return rates;
}

// --fps is the top layer's rate, whatever the presets would cap a capture
// of that size to (360p: 20 fps). A cap keeps every second at or below it,
// so the median of the seconds after the start tells a capped layer from a
// full one while a loaded machine may still slow a second or two. SIGTERM
// then ends the tool as Ctrl-C does: it unpublishes, leaves and exits 0.
TEST(CliPublishTest, SendsTheAskedFrameRateOnTheTopLayerAndLeavesCleanlyOnSigterm) {
  auto server = test::startTestServer(test::Transport::plain, test::testServerOptions());
  test::ChildProcess cli(
      ZENTREL_CLI,
      {"publish", "--url", server->url(), "--video", "pattern", "--width", "640", "--height", "360", "--fps", "30"},
      {"ZENTREL_TOKEN=" + server->mintToken("cli", kRoom)});
  ASSERT_TRUE(eventually([&] { return videoRates(cli.output(), "640x360").size() >= 8; }, 60s))
      << cli.output() << cli.errors();
  cli.signal(SIGTERM);
  const auto code = cli.waitForExit(60s);
  const std::string output = cli.output();
  ASSERT_TRUE(code.has_value()) << output << cli.errors();
  EXPECT_EQ(*code, 0) << cli.errors();
  EXPECT_NE(output.find("unpublished video camera"), std::string::npos) << output;
  EXPECT_NE(output.find("left the room"), std::string::npos) << output;

  auto rates = videoRates(output, "640x360");
  rates.erase(rates.begin(), rates.begin() + 2);  // the encoder starting
  std::sort(rates.begin(), rates.end());
  EXPECT_GE(rates[rates.size() / 2], 25.0) << output;
  EXPECT_LE(rates.back(), 33.0) << output;
}

}  // namespace
}  // namespace zentrel
