// Encode and decode throughput of the signal protocol's largest routine
// messages: a join response with 50 participants, and a data packet carrying
// 15 KiB of user data (the largest RPC or stream chunk payload). Each codec
// call has a reference: the protobuf runtime's own parse or (deterministic)
// serialization of the same message, so the ratio is what the codec's
// checks add.
#include "bench_result.h"
#include "protocol/signal_codec.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace zentrel;

// Builds the same message for a given count on each call, so the codec and the runtime benchmarks
// work on equal input. With 50 participants it holds 100 tracks and 150 video layers.
proto::SignalResponse makeJoin(int participants) {
  proto::SignalResponse response;
  auto* join = response.mutable_join();
  join->mutable_room()->set_sid("RM_bench");
  join->mutable_room()->set_name("bench-room");
  join->mutable_room()->set_num_participants(static_cast<uint32_t>(participants));
  join->set_ping_interval(5);
  join->set_ping_timeout(15);
  join->mutable_server_info()->set_protocol(12);
  join->add_ice_servers()->add_urls("stun:stun.example.org:3478");
  for (int i = 0; i < participants; ++i) {
    // The first participant goes into the join's own field and the rest into the repeated one, so
    // a count of 50 means 1 + 49. With a count of 0 neither is filled.
    auto* p = i == 0 ? join->mutable_participant() : join->add_other_participants();
    const std::string n = std::to_string(i);
    p->set_sid("PA_" + n);
    p->set_identity("participant-" + n);
    p->set_name("Participant " + n);
    p->set_state(proto::ParticipantInfo::ACTIVE);
    p->set_joined_at_ms(1718000000000 + i);
    // The raw string ends before the number and a second one resumes after it, so participant 7
    // gets an avatar ending in 7.png.
    p->set_metadata(R"({"avatar":"https://example.org/a/)" + n + R"(.png"})");
    p->mutable_permission()->set_can_subscribe(true);
    p->mutable_permission()->set_can_publish(true);
    p->mutable_permission()->add_can_publish_sources(proto::CAMERA);
    p->mutable_permission()->add_can_publish_sources(proto::MICROPHONE);
    (*p->mutable_attributes())["role"] = "member";
    (*p->mutable_attributes())["zt.agent.state"] = "listening";
    auto* mic = p->add_tracks();
    mic->set_sid("TR_mic_" + n);
    mic->set_type(proto::AUDIO);
    mic->set_source(proto::MICROPHONE);
    mic->set_mime_type("audio/opus");
    mic->add_audio_features(proto::TF_ECHO_CANCELLATION);
    auto* cam = p->add_tracks();
    cam->set_sid("TR_cam_" + n);
    cam->set_type(proto::VIDEO);
    cam->set_source(proto::CAMERA);
    cam->set_width(1280);
    cam->set_height(720);
    cam->set_simulcast(true);
    cam->set_mime_type("video/VP8");
    // The three sizes are the full 1280x720 divided by 4, 2 and 1, matching the track's own width
    // and height set above.
    for (auto [quality, w, h, rate] : {std::tuple{proto::LOW, 320u, 180u, 150000u},
                                       std::tuple{proto::MEDIUM, 640u, 360u, 500000u},
                                       std::tuple{proto::HIGH, 1280u, 720u, 1700000u}}) {
      auto* layer = cam->add_layers();
      layer->set_quality(quality);
      layer->set_width(w);
      layer->set_height(h);
      layer->set_bitrate(rate);
    }
  }
  return response;
}

// The size covers the user payload alone; identities, topic and field headers come on top, so the
// encoded packet is somewhat larger than 15,360 bytes for 15 KiB.
proto::DataPacket makeDataPacket(size_t payloadSize) {
  proto::DataPacket packet;
  packet.set_participant_identity("alice");
  packet.add_destination_identities("bob");
  auto* user = packet.mutable_user();
  user->set_participant_identity("alice");
  user->set_topic("bench");
  user->set_payload(std::string(payloadSize, '\x5a'));
  return packet;
}

// The runtime's serialization alone, into a string of the exact size and
// deterministic, as the codec writes it before its checks.
std::string serializeRuntimeOnly(const google::protobuf::MessageLite& message) {
  // ByteSizeLong also stores the sizes of the nested messages, which SerializeWithCachedSizes
  // relies on. It therefore has to run first, with no change to the message in between.
  std::string out(message.ByteSizeLong(), '\0');
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(out.size()));
  google::protobuf::io::CodedOutputStream stream(&array);
  // Deterministic output writes map entries in sorted key order. The participants' attributes are
  // maps, so the reference pays for that sorting too.
  stream.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&stream);
  return out;
}

// The message is built before the loop, so only encoding is timed, including the allocation and
// release of the output string.
void BM_EncodeJoin50(benchmark::State& state) {
  const auto join = makeJoin(50);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = SignalCodec::encode(join);
    bytes += out.size();
    // Makes the compiler treat the result as used; otherwise it could drop work whose outcome
    // nobody reads.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Encodes once more after the timed loop, just to report the size of one message.
  state.counters["message_bytes"] = static_cast<double>(SignalCodec::encode(join).size());
}
BENCHMARK(BM_EncodeJoin50);

void BM_SerializeJoin50RuntimeOnly(benchmark::State& state) {
  const auto join = makeJoin(50);
  for (auto _ : state) {
    std::string out = serializeRuntimeOnly(join);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeJoin50RuntimeOnly);

// The wire bytes are made once by the codec itself, so the loop times decoding alone.
// BM_ParseJoin50RuntimeOnly parses bytes made in the same way.
void BM_DecodeJoin50(benchmark::State& state) {
  const std::string wire = SignalCodec::encode(makeJoin(50));
  for (auto _ : state) {
    auto decoded = SignalCodec::decodeSignalResponse(wire);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeJoin50);

// The runtime's parse alone, without the codec's check for mistyped fields:
// the difference to BM_DecodeJoin50 is what that check costs.
void BM_ParseJoin50RuntimeOnly(benchmark::State& state) {
  const std::string wire = SignalCodec::encode(makeJoin(50));
  for (auto _ : state) {
    // A new message in each round keeps its construction and destruction in the measured time, and
    // no round reuses memory from the one before.
    proto::SignalResponse decoded;
    benchmark::DoNotOptimize(decoded.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseJoin50RuntimeOnly);

// Throughput here counts JSON text, not protobuf bytes, so compare it with the binary decode by
// time per message. It has no runtime counterpart and main reports no headline figure for it.
void BM_DecodeJoin50Json(benchmark::State& state) {
  const std::string json = SignalCodec::encodeSignalResponseJson(makeJoin(50));
  for (auto _ : state) {
    auto decoded = SignalCodec::decodeSignalResponseJson(json);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["message_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodeJoin50Json);

// Nearly all of this message is a single bytes field, so copying weighs more here than walking
// through fields, the reverse of the join benchmarks.
void BM_EncodeDataPacket15KiB(benchmark::State& state) {
  const auto packet = makeDataPacket(15 * 1024);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = SignalCodec::encode(packet);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeDataPacket15KiB);

void BM_SerializeDataPacket15KiBRuntimeOnly(benchmark::State& state) {
  const auto packet = makeDataPacket(15 * 1024);
  for (auto _ : state) {
    std::string out = serializeRuntimeOnly(packet);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeDataPacket15KiBRuntimeOnly);

void BM_DecodeDataPacket15KiB(benchmark::State& state) {
  const std::string wire = SignalCodec::encode(makeDataPacket(15 * 1024));
  for (auto _ : state) {
    auto decoded = SignalCodec::decodeDataPacket(wire);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeDataPacket15KiB);

// The reference for BM_DecodeDataPacket15KiB, on identical input. It sets no byte count, so the
// console shows a time but no throughput for it.
void BM_ParseDataPacket15KiBRuntimeOnly(benchmark::State& state) {
  const std::string wire = SignalCodec::encode(makeDataPacket(15 * 1024));
  for (auto _ : state) {
    proto::DataPacket decoded;
    benchmark::DoNotOptimize(decoded.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  }
}
BENCHMARK(BM_ParseDataPacket15KiBRuntimeOnly);

// The console output as usual (coloured on a terminal only), and the CPU
// time per call of every benchmark kept for the headline figures (the
// median when repeated): on a shared machine it varies far less than the
// real time, which counts the moments another process had the core.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // A run that ended in an error has no usable time. Its name stays out of the map unless
      // another run supplies one, and main then skips the figure.
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Repeated benchmarks also deliver aggregates such as mean and standard deviation as runs;
      // only the median may become a headline figure.
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // The bare function name, without suffixes such as the repetition count, so that it matches
      // the names main looks up.
      const auto& name = run.run_name.function_name;
      // Single runs overwrite one another until a median arrives, and after that only a median is
      // accepted. Repetitions of 10, 9 and 12 us leave 12 in the map until the median, 10,
      // replaces it.
      if (median || !medians_.count(name)) {
        // The adjusted time is per iteration and in the run's own unit. Dividing by the unit's
        // multiplier gives seconds: 2500 ns / 1e9 * 1e6 = 2.5 us.
        micros_[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
      }
      if (median) medians_.insert(name);
    }
  }
  const std::map<std::string, double>& micros() const { return micros_; }

 private:
  std::map<std::string, double> micros_;
  // Names whose value in `micros_` is already a median and must not be replaced by a single run.
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from the arguments, so whatever is left for the next check is
  // unknown and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  std::cout << std::endl;  // the console reporter may leave a colour reset on an open line

  const auto& micros = recorder.micros();
  // Pairs a codec benchmark with its runtime reference by name. The names must equal the benchmark
  // functions' names: a misspelt or renamed one is not found, and the figure is left out without a
  // message.
  const auto report = [&](const char* figure, const char* codec, const char* reference, const char* runtime) {
    const auto a = micros.find(codec);
    const auto b = micros.find(runtime);
    if (a == micros.end() || b == micros.end()) return;  // filtered out
    zentrel::bench::reportResult("protocol_signal_codec", {figure, a->second, "us"},
                                 zentrel::bench::Measure{reference, b->second, "us"});
  };
  report("encode join, 50 participants, CPU time", "BM_EncodeJoin50", "runtime serialize",
         "BM_SerializeJoin50RuntimeOnly");
  report("decode join, 50 participants, CPU time", "BM_DecodeJoin50", "runtime parse",
         "BM_ParseJoin50RuntimeOnly");
  report("encode data packet, 15 KiB, CPU time", "BM_EncodeDataPacket15KiB", "runtime serialize",
         "BM_SerializeDataPacket15KiBRuntimeOnly");
  report("decode data packet, 15 KiB, CPU time", "BM_DecodeDataPacket15KiB", "runtime parse",
         "BM_ParseDataPacket15KiBRuntimeOnly");
  return 0;
}
