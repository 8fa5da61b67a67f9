// engine_stats_capture: records the webrtcbin statistics fixtures of the
// engine's statistics test. Not a test and not run by CTest: run it by hand
// when the engine's statistics change (another GStreamer, new members), then
// review and commit the files it writes.
//
//   build/asan/tests/engine/engine_stats_capture tests/engine/fixtures
//
// A three-layer VP8 sender (320x180 test pattern at 15 fps) and a receiver
// of the three layers on loopback; once every layer is decoded it captures
// the sender's and the receiver's report twice, about 15 frames apart, into
// stats_sender_three_layers.txt and stats_receiver_three_layers.txt.

#include "engine/gst/gst_peer_connection.h"
#include "stats_fixture.h"
#include "video_call.h"

#include <filesystem>
#include <future>
#include <iostream>

namespace {

using namespace zentrel;

test::StatsCapture capture(const std::shared_ptr<rtc::PeerConnection>& pc,
                           std::function<rtc::gst::StreamView()> view) {
  auto gst = std::dynamic_pointer_cast<rtc::gst::GstPeerConnection>(pc);
  auto promise = std::make_shared<std::promise<test::StatsCapture>>();
  gst->requestStreamStatistics(std::move(view), [promise](const GstStructure* reply, const rtc::gst::StreamView& view,
                                                          const rtc::gst::StatsClock& clock) {
    test::StatsCapture result{view, clock, ""};
    if (reply) {
      gchar* text = gst_structure_to_string(reply);
      result.reply = text;
      g_free(text);
    }
    promise->set_value(std::move(result));
  });
  auto future = promise->get_future();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no statistics");
  return future.get();
}

int run(const std::filesystem::path& directory) {
  test::VideoCall call;
  auto sending = call.sendThreeLayers();
  if (!sending || !call.receiveThreeLayers()) throw std::runtime_error("cannot add the transceivers");
  call.negotiate();
  call.startFeeding();
  if (!test::eventually([&] { return call.everyLayerRendered(15); }, std::chrono::seconds(60))) {
    throw std::runtime_error("the layers did not arrive");
  }
  auto senderPc = std::dynamic_pointer_cast<rtc::gst::GstPeerConnection>(call.sender->pc);
  auto receiverPc = std::dynamic_pointer_cast<rtc::gst::GstPeerConnection>(call.receiver->pc);
  auto sender = sending->sender();
  auto receiver = call.receiver->receiver();
  std::vector<test::StatsCapture> sent;
  std::vector<test::StatsCapture> received;
  for (int round = 0; round < 2; ++round) {
    const int frames = call.receiver->screen->layer("f").frames;
    if (round > 0 && !test::eventually([&] { return call.receiver->screen->layer("f").frames >= frames + 15; },
                                       std::chrono::seconds(30))) {
      throw std::runtime_error("the stream stopped");
    }
    received.push_back(capture(call.receiver->pc, [&] { return *receiverPc->receiverView(receiver); }));
    sent.push_back(capture(call.sender->pc, [&] { return *senderPc->senderView(sender); }));
  }
  std::filesystem::create_directories(directory);
  const std::string header =
      "# webrtcbin statistics of a three-layer VP8 sender and its receiver on loopback,\n"
      "# written by engine_stats_capture (tests/engine/stats_capture.cpp). Do not edit.\n";
  for (const auto& [name, captures] : {std::pair{"stats_sender_three_layers.txt", &sent},
                                       std::pair{"stats_receiver_three_layers.txt", &received}}) {
    std::ofstream out(directory / name);
    out << header;
    test::writeStatsCaptures(out, *captures);
    std::cout << "wrote " << (directory / name).string() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: engine_stats_capture <fixture directory>\n";
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "engine_stats_capture: " << e.what() << "\n";
    return 1;
  }
}
