/*
 * Runs captured and played audio through one AudioEngine in 10 ms blocks. Requests from the host,
 * capture sinks and playout inputs meet in `apply`, which compares them with the running state and
 * takes the engine and its delegate through the life cycle. While started, a ticker thread calls
 * `renderBlock`: captured samples go from a GStreamer pipeline through a queue and the engine to
 * the sinks, and the output mix goes to the taps and a second pipeline. `control` guards settings
 * and life cycle, `tickMutex` what the ticker reads, and `fifoMutex` the capture queue; where the
 * first two are held together, `control` is taken first.
 */
#include "engine/gst/gst_audio_device_module.h"

#include "engine/engine_queue.h"
#include "engine/gst/gst_runtime.h"
#include "engine/peer_connection_factory.h"

#include <zentrel/audio_device.h>
#include <zentrel/logging.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zentrel::rtc::gst {

namespace {

// Every block, queue limit and pipeline format below derives from this rate. At 48000 Hz a block
// is 480 frames.
constexpr int kSampleRate = 48000;
constexpr int kBlockFrames = kSampleRate / 100;  // 10 ms
// What may wait between the capture device and the engine thread, and on a
// remote stream's player, before the newest samples are dropped.
constexpr std::size_t kMaxCaptureBacklog = kSampleRate / 5;
// Compared with the frames queued on a player: 48000 / 5 = 9600 frames, or 200 ms. The capture
// limit is the same number of samples, since capture is mono.
constexpr std::uint64_t kMaxPlayoutBacklog = kSampleRate / 5;
// The ids the library's public device list promises.
constexpr const char* kVirtualInputId = ::zentrel::AudioDevice::virtualInputId.data();
constexpr const char* kVirtualOutputId = ::zentrel::AudioDevice::virtualOutputId.data();
constexpr const char* kTag = "GstAudioDeviceModule";

// The result is dereferenced without a test, so the constants passed here must describe a format
// that `AudioFormat::make` accepts.
AudioFormat makeEngineFormat() {
  return *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, kSampleRate, 1, false);
}

// The caller owns the returned caps and unrefs them after setting them on an element. They match
// the mono float blocks of the engine, so samples are copied to and from GStreamer buffers without
// conversion.
GstCaps* monoFloatCaps() {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT, kSampleRate,
                             "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING, "interleaved", nullptr);
}

// Returns null, after logging the factory's name, when the plugin that provides the element is not
// installed. Until a bin takes the element, the caller has to unref it on its failure paths.
GstElement* make(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) ZT_LOG_OBJ(LogLevel::error, kTag, std::string("Missing GStreamer element: ") + factory);
  return element;
}

// Going to NULL first ends the pipeline's streaming threads, so none of them is still calling back
// into Impl once this returns; GStreamer also requires that state before an element is freed. The
// caller's pointer is cleared, which makes a second call do nothing.
void stopPipeline(GstElement*& pipeline) {
  if (!pipeline) return;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  pipeline = nullptr;
}

// The frequency is cut to a whole number for display, so 440.7 is shown as "tone 440 Hz".
std::string virtualInputName(const VirtualAudioInput& input) {
  switch (input.kind) {
    case VirtualAudioInput::Kind::silence: return "Virtual input (silence)";
    case VirtualAudioInput::Kind::tone: return "Virtual input (tone " + std::to_string(static_cast<int>(input.frequency)) + " Hz)";
    case VirtualAudioInput::Kind::noise: return "Virtual input (noise)";
    case VirtualAudioInput::Kind::wavFile: return "Virtual input (WAV file)";
  }
  return "Virtual input";
}

std::string virtualOutputName(const VirtualAudioOutput& output) {
  return output.kind == VirtualAudioOutput::Kind::wavFile ? "Virtual output (WAV file)" : "Virtual output (discard)";
}

// The id the host selects a device by. The first of the listed properties that is present wins,
// and the display name stands in when none gives a text. Devices with the same name and none of
// these properties therefore share an id, and a search finds the first of them.
std::string deviceId(GstDevice* device) {
  std::string id;
  if (GstStructure* properties = gst_device_get_properties(device)) {
    for (const char* key : {"node.name", "device.name", "alsa.id"}) {
      if (const char* value = gst_structure_get_string(properties, key)) {
        // Copied at once, because the text belongs to the structure freed below.
        id = value;
        break;
      }
    }
    gst_structure_free(properties);
  }
  if (id.empty()) {
    gchar* name = gst_device_get_display_name(device);
    id = name ? name : "";
    g_free(name);
  }
  return id;
}

}  // namespace

struct GstAudioDeviceModule::Impl {
  // Fixed for the life of the module and read without a lock by `engineFormat`.
  const AudioFormat format = makeEngineFormat();

  // Settings and the engine's life cycle: changed under `control`, which
  // is recursive because delegates may call back into the module.
  mutable std::recursive_mutex control;
  std::shared_ptr<AudioDeviceModuleDelegate> delegate;
  int muteMode = 0;
  bool voiceProcessing = true;
  bool voiceProcessingBypassed = false;
  bool agc = true;
  bool advancedDucking = false;
  int duckingLevel = 0;
  bool manualRendering = false;
  bool recordingAlwaysPrepared = false;
  // The host's own request to record, kept apart from the sinks so that `stopRecording` does not
  // end capture while a local track still listens.
  bool hostRecording = false;
  VirtualAudioInput virtualInput;
  VirtualAudioOutput virtualOutput;
  // The choice is kept as an id, not as a device, and looked up each time a pipeline is built. If
  // the device has gone by then, the virtual one is used and the id stays as chosen.
  std::string inputId = kVirtualInputId;
  std::string outputId = kVirtualOutputId;
  std::shared_ptr<AudioEngine> engine;
  // Set after the delegate has agreed to enabling and wiring, and before it is asked about
  // starting. An engine can thus be enabled and not started, when `engineWillStart` answers with a
  // code.
  bool enabled = false;
  bool started = false;
  // The state the engine was last enabled with. It can outlive a stop, so readers test `started`
  // as well.
  bool enabledPlayout = false;
  bool enabledRecording = false;
  // Whether samples from the input are wanted, as opposed to recording being merely enabled. In
  // always-prepared mode `enabledRecording` can be true while this is false.
  bool capturing = false;
  GstElement* capturePipeline = nullptr;
  GstElement* outputPipeline = nullptr;
  GstElement* outputSource = nullptr;  // owned by outputPipeline
  GstDeviceMonitor* monitor = nullptr;
  // Runs `tickLoop`. It is joined in `stopRunning`, before anything it uses is taken down.
  std::thread ticker;
  std::atomic<bool> ticking{false};

  // What the engine thread reads at every block.
  mutable std::mutex tickMutex;
  // Set only between `startRunning` and `stopRunning`; a block rendered without it does nothing.
  std::shared_ptr<AudioEngine> tickEngine;
  bool tickRecording = false;
  bool tickPlayout = false;
  // Weak, so that registering a sink does not keep its track alive. Expired entries are swept when
  // `apply` counts them.
  std::vector<std::weak_ptr<CaptureSink>> sinks;
  // Plain pointers, valid because an input's destructor takes it off this list under `tickMutex`
  // before its player goes. They may only be used with that mutex held.
  std::vector<PlayoutInput*> inputs;
  std::shared_ptr<AudioProcessingDelegate> capturePost;
  std::shared_ptr<AudioProcessingDelegate> renderPre;
  // Tells whether the present delegate has been taken up by the ticker, and so whether it gets
  // `audioProcessingRelease` when it is replaced or the engine stops.
  bool capturePostReady = false;
  bool renderPreReady = false;
  std::map<int, PlayoutTap> taps;
  int nextTapId = 1;

  // Atomic because the ticker and GStreamer's threads read these flags without taking `control`.
  std::atomic<bool> microphoneMuted{false};
  std::atomic<bool> processingMuted{false};
  std::atomic<bool> speechHeard{false};

  // Captured samples on their way from the device to the engine thread.
  std::mutex fifoMutex;
  // Mono samples, oldest at the front. The capture pipeline appends whatever buffer sizes it gets
  // and `renderBlock` takes 480 at a time, so this queue also evens out the two sizes.
  std::deque<float> fifo;
  std::atomic<std::uint64_t> droppedCapture{0};

  // For threads that do not hold `control`. The copy keeps the delegate alive during the call even
  // if the host replaces it meanwhile.
  std::shared_ptr<AudioDeviceModuleDelegate> currentDelegate() const {
    std::lock_guard<std::recursive_mutex> lock(control);
    return delegate;
  }

  // Sweeping before counting means a track that vanished without calling `removeCaptureSink` no
  // longer holds recording open at the next `apply`.
  std::size_t liveSinks() {
    std::lock_guard<std::mutex> lock(tickMutex);
    std::erase_if(sinks, [](const std::weak_ptr<CaptureSink>& sink) { return sink.expired(); });
    return sinks.size();
  }

  std::size_t playoutInputs() const {
    std::lock_guard<std::mutex> lock(tickMutex);
    return inputs.size();
  }

  // -- the life cycle ------------------------------------------------------------

  // Brings the engine to the state the current requests call for, telling
  // the delegate each step. Returns the first non-zero answer, which stops
  // the steps after it. `control` held.
  int apply() {
    // Mute mode 1 turns muting into a lack of demand: with one sink, a muted microphone makes this
    // false and the capture device closes. In mode 0 the same mute leaves it true, and
    // `renderBlock` writes silence instead.
    const bool wantCapture = (hostRecording || liveSinks() > 0) && !(muteMode == 1 && microphoneMuted.load());
    const bool playout = playoutInputs() > 0;
    // Always-prepared mode adds recording to an engine that runs for playout; it does not start
    // one by itself. Playout with no sink then gives `recording` true and `wantCapture` false, so
    // the input is wired but no device opens.
    const bool recording = wantCapture || (recordingAlwaysPrepared && playout);
    // Done before the early return below. A second remote stream leaves `playout` true and changes
    // nothing else, so its player would otherwise never be put on the mixer.
    wireNewPlayers();
    // A running engine is left alone when nothing differs. Any difference takes the whole path of
    // stop, disable, enable and start, because the delegate agrees to each combination of playout
    // and recording anew.
    if (started && playout == enabledPlayout && recording == enabledRecording && wantCapture == capturing) return 0;
    auto delegate = this->delegate;
    if (started) {
      stopRunning();
      // From here on the delegate is given the state being moved to, not the one just ended. The
      // answers to stopping and disabling are not used, since the engine has already stopped.
      if (delegate) delegate->engineDidStop(engine.get(), playout, recording);
    }
    if (enabled) {
      enabled = false;
      if (delegate) delegate->engineDidDisable(engine.get(), playout, recording);
    }
    if (!playout && !recording) {
      // With no demand left the engine is given up, and the next demand creates a fresh one. If
      // none exists, the delegate hears nothing.
      if (engine) release(delegate);
      return 0;
    }
    if (!engine) {
      engine = AudioEngine::create(format);
      if (delegate) {
        if (int code = delegate->engineDidCreate(engine.get())) return code;
      }
    }
    // Needed a second time because the engine may have been created just above, and the first call
    // does nothing without one.
    wireNewPlayers();
    if (delegate) {
      if (int code = delegate->engineWillEnable(engine.get(), playout, recording)) return code;
    }
    if (recording) {
      // A null source tells the delegate that there is no microphone node to wire. Whatever it
      // connects to the input mixer is then the only input.
      AudioNode* source = manualRendering ? nullptr : engine->inputNode().get();
      AudioEngineContext context{{audioEngineInputMixerNodeKey, engine->inputMixerNode()}};
      if (delegate) {
        if (int code = delegate->engineWillConnectInput(engine.get(), source, engine->inputMixerNode().get(),
                                                        format, context)) {
          return code;
        }
      }
      // Nobody wired the microphone: it goes straight into the mix.
      if (source && !engine->isConnected(engine->inputNode())) {
        engine->connect(engine->inputNode(), engine->inputMixerNode(), format);
      }
    }
    if (playout) {
      AudioNode* destination = manualRendering ? nullptr : engine->outputNode().get();
      if (delegate) {
        if (int code = delegate->engineWillConnectOutput(engine.get(), engine->outputMixerNode().get(),
                                                         destination, format, {})) {
          return code;
        }
      }
      if (!engine->isConnected(engine->outputMixerNode())) {
        // Also done in manual rendering, where the delegate was shown a null destination: the mix
        // is still rendered for the taps, and only the device is left out.
        engine->connect(engine->outputMixerNode(), engine->outputNode(), format);
      }
    }
    // Set before the delegate is asked about starting. If it refuses, the next `apply` finds the
    // engine enabled and reports `engineDidDisable` before trying again.
    enabled = true;
    enabledPlayout = playout;
    enabledRecording = recording;
    if (delegate) {
      if (int code = delegate->engineWillStart(engine.get(), playout, recording)) return code;
    }
    startRunning(playout, wantCapture);
    return 0;
  }

  // The delegate is told while the engine still exists. The players are then detached, because
  // `wireNewPlayers` skips a player that has an engine and would leave it off the next one. The
  // caller has already stopped and disabled the engine.
  void release(const std::shared_ptr<AudioDeviceModuleDelegate>& delegate) {
    if (delegate) delegate->engineWillRelease(engine.get());
    {
      std::lock_guard<std::mutex> lock(tickMutex);
      for (PlayoutInput* input : inputs) engine->detach(input->player_);
    }
    engine.reset();
    enabledPlayout = enabledRecording = false;
  }

  // Puts the players of remote streams not mixed yet on the output mixer.
  // `control` held.
  void wireNewPlayers() {
    if (!engine) return;
    std::lock_guard<std::mutex> lock(tickMutex);
    for (PlayoutInput* input : inputs) {
      const auto& player = input->player_;
      // A player with an engine is already mixed, which lets this method be called again at no
      // cost.
      if (player->engine()) continue;
      engine->attach(player);
      engine->connect(player, engine->outputMixerNode(), format);
      player->play();
    }
  }

  void startRunning(bool playout, bool capture) {
    // The devices start before the ticker, so that its first block already has somewhere to go. A
    // device that fails to start does not stop the engine: capture gives silence and playout is
    // discarded.
    if (capture && !manualRendering) startCapture();
    if (playout && !manualRendering) startOutput();
    capturing = capture;
    {
      std::lock_guard<std::mutex> lock(tickMutex);
      tickEngine = engine;
      tickRecording = enabledRecording;
      tickPlayout = playout;
    }
    engine->setRunning(true);
    started = true;
    ticking.store(true);
    // Assigning to a thread that is still joinable would end the process, so `stopRunning` must
    // have joined the previous ticker before this is reached.
    ticker = std::thread([this] { tickLoop(); });
  }

  void stopRunning() {
    ticking.store(false);
    // The join comes first: after it no block is being rendered, so the engine and both pipelines
    // can be stopped without a reader.
    if (ticker.joinable()) ticker.join();
    if (engine) engine->setRunning(false);
    stopCapture();
    stopOutput();
    std::shared_ptr<AudioProcessingDelegate> capture;
    std::shared_ptr<AudioProcessingDelegate> render;
    {
      std::lock_guard<std::mutex> lock(tickMutex);
      tickEngine.reset();
      tickRecording = tickPlayout = false;
      // The delegates are only picked out under the lock and are called after it, so host code
      // does not run with `tickMutex` held. Clearing the ready flags makes them start anew with
      // the next run.
      if (capturePostReady) capture = capturePost;
      if (renderPreReady) render = renderPre;
      capturePostReady = renderPreReady = false;
    }
    if (capture) capture->audioProcessingRelease();
    if (render) render->audioProcessingRelease();
    started = false;
    capturing = false;
  }

  // -- the engine thread -----------------------------------------------------------

  void tickLoop() {
    using Clock = std::chrono::steady_clock;
    // Deadlines are counted from a fixed start, not from the end of the last block, so rendering
    // time does not add up to drift. A thread 50 ms late renders about five blocks without
    // sleeping to catch up.
    auto next = Clock::now();
    while (ticking.load()) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      // After a stall, start over rather than render a burst.
      if (Clock::now() - next > std::chrono::milliseconds(200)) next = Clock::now();
      renderBlock();
    }
  }

  static void scale(std::vector<float>& samples, float factor) {
    for (float& sample : samples) sample *= factor;
  }

  // Runs a processing delegate on a block in [-1, 1], which it sees in the
  // range of 16-bit integers.
  static void process(AudioProcessingDelegate& delegate, std::vector<std::vector<float>>& block) {
    for (auto& channel : block) scale(channel, 32768.0f);
    EngineAudioBuffer buffer(block, kSampleRate);
    delegate.audioProcessingProcess(buffer);
    // Both factors are powers of two, so a sample the delegate leaves alone comes back unchanged:
    // 0.5 becomes 16384 and then 0.5 again. Louder values are not clipped here.
    for (auto& channel : block) scale(channel, 1.0f / 32768.0f);
  }

  void renderBlock() {
    std::shared_ptr<AudioEngine> engine;
    bool recording = false;
    bool playout = false;
    std::shared_ptr<AudioProcessingDelegate> capture;
    std::shared_ptr<AudioProcessingDelegate> render;
    bool initCapture = false;
    bool initRender = false;
    std::vector<std::shared_ptr<CaptureSink>> targets;
    std::vector<PlayoutTap> tapList;
    {
      std::lock_guard<std::mutex> lock(tickMutex);
      // All shared state is copied under one lock and used after it. Sinks, taps and delegates can
      // therefore be slow or change the registrations without blocking other threads on
      // `tickMutex`, and the copies keep them alive for this block. A tap removed meanwhile may
      // still see the block in progress.
      engine = tickEngine;
      recording = tickRecording;
      playout = tickPlayout;
      capture = capturePost;
      render = renderPre;
      initCapture = capture && !capturePostReady;
      initRender = render && !renderPreReady;
      capturePostReady = capturePostReady || initCapture;
      renderPreReady = renderPreReady || initRender;
      for (const auto& weak : sinks) {
        if (auto sink = weak.lock()) targets.push_back(std::move(sink));
      }
      for (const auto& [id, tap] : taps) tapList.push_back(tap);
    }
    if (!engine) return;
    if (recording) {
      std::vector<std::vector<float>> input(1, std::vector<float>(kBlockFrames, 0.0f));
      {
        std::lock_guard<std::mutex> lock(fifoMutex);
        // An underrun does not wait for the device. With 300 samples queued, those 300 are used
        // and the other 180 of the block stay zero.
        const std::size_t n = std::min<std::size_t>(fifo.size(), kBlockFrames);
        std::copy_n(fifo.begin(), n, input[0].begin());
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // Muting acts on the microphone before the mix, so what the host adds in the engine is still
      // sent. It also comes after the capture pipeline, whose voice detection goes on hearing
      // speech while muted.
      if (microphoneMuted.load()) std::fill(input[0].begin(), input[0].end(), 0.0f);
      auto block = engine->renderInput(input, kBlockFrames);
      if (capture) {
        if (initCapture) capture->audioProcessingInitialize(kSampleRate, 1);
        process(*capture, block);
      }
      // Unlike the microphone mute, this silences the finished block, including what the host
      // mixed in. It comes after the delegate, which still sees the real audio.
      if (processingMuted.load()) std::fill(block[0].begin(), block[0].end(), 0.0f);
      for (const auto& sink : targets) sink->onCapturedBlock(block[0].data(), kBlockFrames, kSampleRate);
    }
    if (playout) {
      auto block = engine->renderOutput(kBlockFrames);
      if (render) {
        if (initRender) render->audioProcessingInitialize(kSampleRate, 1);
        process(*render, block);
      }
      // Taps see the block after the render delegate and whether or not an output device is open.
      // They run in the order they were added, as the map is sorted by id.
      for (const auto& tap : tapList) tap(block, kSampleRate);
      pushOutput(block[0]);
    }
  }

  // -- the capture device ------------------------------------------------------------

  GstElement* makeInputSource(bool& paced) {
    // Tells the caller whether the sink must hold samples to the clock. Devices and the test
    // source are live and produce samples at their own pace.
    paced = false;
    if (inputId != kVirtualInputId) {
      if (GstDevice* device = findDevice("Audio/Source", inputId)) {
        GstElement* element = gst_device_create_element(device, nullptr);
        gst_object_unref(device);
        if (element) return element;
      }
      ZT_LOG_OBJ(LogLevel::warning, kTag, "Input device " + inputId + " is gone, using the virtual input");
    }
    // Reached when the virtual input is selected, or when the chosen device could not be found or
    // opened.
    if (virtualInput.kind == VirtualAudioInput::Kind::wavFile) {
      GError* error = nullptr;
      // The parser links wavparse's pad once it appears; the path itself
      // is set as a property, never parsed.
      GstElement* bin =
          gst_parse_bin_from_description("filesrc name=file ! wavparse ! audioconvert ! audioresample", TRUE, &error);
      if (error) {
        g_error_free(error);
        return nullptr;
      }
      GstElement* file = gst_bin_get_by_name(GST_BIN(bin), "file");
      g_object_set(file, "location", virtualInput.path.c_str(), nullptr);
      gst_object_unref(file);
      paced = true;  // a file plays at its own rate only when the sink waits for the clock
      return bin;
    }
    GstElement* source = make("audiotestsrc");
    if (!source) return nullptr;
    // The numbers are those of audiotestsrc's `wave` property: 0 is a sine and 5 is white noise.
    // Frequency and amplitude are set for each kind, and silence ignores them.
    int wave = 4;  // silence
    if (virtualInput.kind == VirtualAudioInput::Kind::tone) wave = 0;
    if (virtualInput.kind == VirtualAudioInput::Kind::noise) wave = 5;
    // A live source with 480 samples per buffer delivers one engine block every 10 ms.
    g_object_set(source, "is-live", TRUE, "samplesperbuffer", kBlockFrames, nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "wave", std::to_string(wave).c_str());
    g_object_set(source, "freq", virtualInput.frequency, "volume", virtualInput.amplitude, nullptr);
    return source;
  }

  void startCapture() {
    bool paced = false;
    GstElement* source = makeInputSource(paced);
    GstElement* convert = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* int16 = make("capsfilter");
    // The identity element keeps the chain the same length when processing is off. No
    // voice-activity messages arrive then, so speech while muted is not reported.
    GstElement* dsp = voiceProcessing && !voiceProcessingBypassed ? make("webrtcdsp") : make("identity");
    GstElement* toFloat = make("audioconvert");
    GstElement* floatCaps = make("capsfilter");
    GstElement* sink = make("appsink");
    GstElement* pipeline = gst_pipeline_new("zentrel-audio-capture");
    GstElement* all[] = {source, convert, resample, int16, dsp, toFloat, floatCaps, sink};
    // The elements belong to no bin yet, so each has to be released singly. A missing webrtcdsp
    // plugin ends here as well while voice processing is on.
    if (std::any_of(std::begin(all), std::end(all), [](GstElement* e) { return e == nullptr; })) {
      for (GstElement* e : all) {
        if (e) gst_object_unref(e);
      }
      gst_object_unref(pipeline);
      ZT_LOG_OBJ(LogLevel::error, kTag, "Cannot build the capture pipeline; recording silence");
      return;
    }
    // The processing element is given 16-bit mono at the engine's rate, and the second converter
    // returns to the float samples that the queue holds.
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                                        kSampleRate, "channels", G_TYPE_INT, 1, nullptr);
    g_object_set(int16, "caps", caps, nullptr);
    gst_caps_unref(caps);
    caps = monoFloatCaps();
    g_object_set(floatCaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
    if (g_strcmp0(GST_OBJECT_NAME(gst_element_get_factory(dsp)), "webrtcdsp") == 0) {
      // No echo probe is wired, so echo cancellation stays off.
      g_object_set(dsp, "echo-cancel", FALSE, "noise-suppression", TRUE, "high-pass-filter", TRUE, "gain-control",
                   agc ? TRUE : FALSE, "voice-detection", TRUE, nullptr);
    }
    // Only a file is held to the clock; without that it would be read at once and mostly dropped
    // as backlog. At most 20 buffers wait in the sink, and older ones give way to newer ones.
    g_object_set(sink, "sync", paced ? TRUE : FALSE, "max-buffers", 20, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
      static_cast<Impl*>(data)->onCapturedSample(appsink);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, convert, resample, int16, dsp, toFloat, floatCaps, sink, nullptr);
    if (!gst_element_link_many(source, convert, resample, int16, dsp, toFloat, floatCaps, sink, nullptr)) {
      // The pipeline owns the elements since they were added, so this one unref frees them all.
      gst_object_unref(pipeline);
      ZT_LOG_OBJ(LogLevel::error, kTag, "Cannot link the capture pipeline; recording silence");
      return;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    // A sync handler runs on the thread that posts the message, so no main loop has to poll the
    // bus.
    gst_bus_set_sync_handler(bus, onCaptureMessage, this, nullptr);
    gst_object_unref(bus);
    {
      std::lock_guard<std::mutex> lock(fifoMutex);
      // Samples left from the previous device would otherwise be heard, late, at the start of the
      // new one.
      fifo.clear();
    }
    // Starting from silence makes the first speech on the new pipeline count as a change.
    speechHeard.store(false);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      ZT_LOG_OBJ(LogLevel::error, kTag, "The capture device did not start; recording silence");
    }
    // Kept even when the device did not start, so that `stopCapture` frees it and choosing another
    // device still restarts capture.
    capturePipeline = pipeline;
  }

  void stopCapture() { stopPipeline(capturePipeline); }

  void restartCaptureIfRunning() {
    // Swaps only the capture pipeline. The engine and ticker go on, the delegate is not told, and
    // blocks rendered in between carry silence once the queue is empty.
    if (!capturePipeline) return;
    stopCapture();
    startCapture();
  }

  // Runs on the pipeline's streaming thread. The pulled sample is owned here and released on the
  // way out, after its buffer has been unmapped.
  void onCapturedSample(GstAppSink* appsink) {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* samples = reinterpret_cast<const float*>(map.data);
      const std::size_t count = map.size / sizeof(float);
      std::lock_guard<std::mutex> lock(fifoMutex);
      fifo.insert(fifo.end(), samples, samples + count);
      if (fifo.size() > kMaxCaptureBacklog) {
        // The excess leaves from the front, so the oldest samples go and the delay stays within
        // 200 ms. With 9500 queued and 480 arriving, 9980 - 9600 = 380 samples are dropped.
        const std::size_t excess = fifo.size() - kMaxCaptureBacklog;
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(excess));
        droppedCapture.fetch_add(excess);
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }

  static GstBusSyncReply onCaptureMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
      const GstStructure* s = gst_message_get_structure(message);
      gboolean voice = FALSE;
      if (s && gst_structure_has_name(s, "voice-activity") &&
          gst_structure_get_boolean(s, "stream-has-voice", &voice)) {
        const bool heard = voice != FALSE;
        // The exchange lets only changes through, so repeated messages with the same state are
        // silent. The state is followed while unmuted too, but then nothing is reported.
        if (self->speechHeard.exchange(heard) != heard && self->microphoneMuted.load()) {
          if (auto delegate = self->currentDelegate()) delegate->mutedSpeechActivity(heard ? 0 : 1);
        }
      }
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      ZT_LOG_OBJ(LogLevel::error, kTag, std::string("Capture device failed: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
    }
    // Returning GST_BUS_DROP leaves the message to the handler, so it is released here for every
    // type.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // -- the output device ------------------------------------------------------------

  void startOutput() {
    GstElement* sink = nullptr;
    // A device that is missing or cannot be opened leaves `sink` null, and the virtual output
    // below takes over.
    if (outputId != kVirtualOutputId) {
      if (GstDevice* device = findDevice("Audio/Sink", outputId)) {
        sink = gst_device_create_element(device, nullptr);
        gst_object_unref(device);
      }
      if (!sink) ZT_LOG_OBJ(LogLevel::warning, kTag, "Output device " + outputId + " is gone, using the virtual output");
    }
    GstElement* encoder = nullptr;
    if (!sink) {
      // Without a pipeline `outputSource` stays null and `pushOutput` returns early. The engine
      // still renders and the taps still get every block.
      if (virtualOutput.kind != VirtualAudioOutput::Kind::wavFile) return;  // discarded
      sink = make("filesink");
      encoder = make("wavenc");
      if (!sink || !encoder) {
        if (sink) gst_object_unref(sink);
        if (encoder) gst_object_unref(encoder);
        return;
      }
      g_object_set(sink, "location", virtualOutput.path.c_str(), "sync", FALSE, nullptr);
    }
    GstElement* source = make("appsrc");
    GstElement* convert = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* pipeline = gst_pipeline_new("zentrel-audio-output");
    GstCaps* caps = monoFloatCaps();
    // The source stamps buffers as they arrive, since the ticker pushes them without times. The
    // limit is 48000 / 5 * 4 = 38400 bytes, or 200 ms of mono float.
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                 "max-bytes", static_cast<guint64>(kSampleRate / 5 * sizeof(float)), nullptr);
    // When the limit is reached the oldest queued buffers are dropped, so a slow device neither
    // blocks the ticker nor adds delay.
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), source, convert, resample, sink, nullptr);
    bool linked = gst_element_link_many(source, convert, resample, nullptr);
    if (encoder) {
      gst_bin_add(GST_BIN(pipeline), encoder);
      // 16-bit PCM: what every reader of WAV files takes.
      GstCaps* pcm = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", nullptr);
      linked = linked && gst_element_link_filtered(resample, encoder, pcm) && gst_element_link(encoder, sink);
      gst_caps_unref(pcm);
    } else {
      linked = linked && gst_element_link(resample, sink);
    }
    if (!linked || gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      ZT_LOG_OBJ(LogLevel::error, kTag, "The output device did not start; playout is discarded");
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      return;
    }
    // The lock is needed because the ticker may be running when a device is switched. The pointers
    // are published only now, so no block is pushed into a half-built pipeline.
    std::lock_guard<std::mutex> lock(tickMutex);
    outputPipeline = pipeline;
    outputSource = source;
  }

  void stopOutput() {
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    {
      // Taking the pointers out under the lock keeps `pushOutput` from adding a block after the
      // end of the stream. The source remains valid because the pipeline holds it until the last
      // step.
      std::lock_guard<std::mutex> lock(tickMutex);
      pipeline = std::exchange(outputPipeline, nullptr);
      source = std::exchange(outputSource, nullptr);
    }
    if (!pipeline) return;
    // A file gets its header written at the end of the stream.
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits until the end has passed through to the sink, or an error arrives, for at most two
    // seconds. The limit keeps a stuck device from blocking the caller for good.
    GstMessage* done = gst_bus_timed_pop_filtered(bus, 2 * GST_SECOND,
                                                  static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (done) gst_message_unref(done);
    gst_object_unref(bus);
    stopPipeline(pipeline);
  }

  // Engine thread.
  void pushOutput(const std::vector<float>& block) {
    std::lock_guard<std::mutex> lock(tickMutex);
    if (!outputSource) return;
    // A block of 480 floats is 1920 bytes. The samples are copied, and the push hands the buffer
    // over to GStreamer, so it is not released here.
    const gsize bytes = block.size() * sizeof(float);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, block.data(), bytes);
    gst_app_src_push_buffer(GST_APP_SRC(outputSource), buffer);
  }

  // -- devices ---------------------------------------------------------------------------

  // The device monitor starts at the first question about devices or when a
  // delegate arrives; without a sound server it finds nothing. `control` held.
  void ensureMonitor() {
    // The monitor is made once and is kept even when it fails to start, so a missing provider is
    // not tried again at every question.
    if (monitor) return;
    ensureGstInitialized();
    monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    GstBus* bus = gst_device_monitor_get_bus(monitor);
    gst_bus_set_sync_handler(bus, onMonitorMessage, this, nullptr);
    gst_object_unref(bus);
    if (!gst_device_monitor_start(monitor)) {
      ZT_LOG_OBJ(LogLevel::debug, kTag, "No audio device provider; only the virtual devices are listed");
    }
  }

  static GstBusSyncReply onMonitorMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Read before the message is released; it must not be touched afterwards.
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    gst_message_unref(message);
    if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED) {
      // Not on the provider's thread: the host may ask for the list.
      EngineQueue::shared().post([self] {
        // The delegate is looked up when the job runs, so a change made meanwhile is respected and
        // a detached delegate gets no call.
        if (auto delegate = self->currentDelegate()) delegate->devicesDidUpdate();
      });
    }
    return GST_BUS_DROP;
  }

  // A new reference, or null. `control` held.
  GstDevice* findDevice(const char* deviceClass, const std::string& id) {
    ensureMonitor();
    GstDevice* found = nullptr;
    GList* list = gst_device_monitor_get_devices(monitor);
    for (GList* item = list; item; item = item->next) {
      auto* device = GST_DEVICE(item->data);
      if (!found && gst_device_has_classes(device, deviceClass) && deviceId(device) == id) {
        // The match needs a reference of its own, because freeing the list releases the one the
        // list holds. The caller unrefs it.
        found = GST_DEVICE(gst_object_ref(device));
      }
    }
    g_list_free_full(list, gst_object_unref);
    return found;
  }

  std::vector<AudioDeviceInfo> listDevices(int type) {
    ensureMonitor();
    std::vector<AudioDeviceInfo> result;
    bool hasDefault = false;
    GList* list = gst_device_monitor_get_devices(monitor);
    for (GList* item = list; item; item = item->next) {
      auto* device = GST_DEVICE(item->data);
      // Type 1 means inputs; any other number is treated as outputs, here and in the virtual entry
      // below.
      if (!gst_device_has_classes(device, type == 1 ? "Audio/Source" : "Audio/Sink")) continue;
      AudioDeviceInfo info;
      info.deviceId = deviceId(device);
      gchar* name = gst_device_get_display_name(device);
      info.name = name ? name : info.deviceId;
      g_free(name);
      if (GstStructure* properties = gst_device_get_properties(device)) {
        gboolean isDefault = FALSE;
        if (gst_structure_get_boolean(properties, "is-default", &isDefault)) info.isDefault = isDefault != FALSE;
        gst_structure_free(properties);
      }
      hasDefault = hasDefault || info.isDefault;
      info.type = type;
      result.push_back(std::move(info));
    }
    g_list_free_full(list, gst_object_unref);
    AudioDeviceInfo virtualDevice;
    virtualDevice.type = type;
    virtualDevice.deviceId = type == 1 ? kVirtualInputId : kVirtualOutputId;
    virtualDevice.name = type == 1 ? virtualInputName(virtualInput) : virtualOutputName(virtualOutput);
    virtualDevice.isDefault = !hasDefault;
    // The virtual device comes last and is there in every list, so a list is never empty and its
    // last entry can serve as the fallback. It is the default only when no real device says it is.
    result.push_back(std::move(virtualDevice));
    return result;
  }
};

// -- PlayoutInput ----------------------------------------------------------------------

PlayoutInput::~PlayoutInput() { close(); }

// The exchange lets one caller unregister the input, so closing it by hand and then destroying it,
// or closing from two threads, removes it once.
void PlayoutInput::close() {
  if (auto* module = module_.exchange(nullptr)) module->removePlayoutInput(this);
}

// Copies the samples with the gain applied and queues them on the player. Samples pushed after
// `close` are ignored and not counted as dropped.
void PlayoutInput::push(const float* samples, int frames) {
  if (frames <= 0 || !module_.load()) return;
  // The queue is tested before the block is added: at exactly 9600 frames another 480 are
  // accepted, and the next push is dropped. Here the newest audio gives way, unlike in the capture
  // queue.
  if (player_->queuedFrameCount() > kMaxPlayoutBacklog) {
    dropped_.fetch_add(static_cast<std::uint64_t>(frames));
    return;
  }
  auto buffer = AudioPCMBuffer::create(makeEngineFormat(), static_cast<std::uint32_t>(frames));
  if (!buffer) return;
  auto* out = reinterpret_cast<float*>(buffer->data(0));
  const auto gain = static_cast<float>(volume_.load());
  // The volume is read once per block, so a change takes effect at the next push. The result is
  // not clipped.
  for (int i = 0; i < frames; ++i) out[i] = samples[i] * gain;
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  // Refused until the engine exists and wires the player: nothing plays yet.
  if (!player_->scheduleBuffer(std::move(buffer))) dropped_.fetch_add(static_cast<std::uint64_t>(frames));
}

// -- GstAudioDeviceModule ------------------------------------------------------------------

GstAudioDeviceModule& GstAudioDeviceModule::shared() {
  // Never deleted: the ticker, GStreamer callbacks and jobs on the engine queue hold plain
  // pointers to the module, and these must stay valid until the process ends.
  static auto* module = new GstAudioDeviceModule();
  return *module;
}

// GStreamer has to be initialized before any pipeline or device monitor is made.
GstAudioDeviceModule::GstAudioDeviceModule() : impl_(std::make_unique<Impl>()) { ensureGstInitialized(); }

void GstAudioDeviceModule::setDelegate(std::shared_ptr<AudioDeviceModuleDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->delegate = std::move(delegate);
  // Device changes can only be announced while the monitor runs, so a delegate starts it. Life
  // cycle steps already taken are not repeated for a new delegate.
  if (impl_->delegate) impl_->ensureMonitor();
}

int GstAudioDeviceModule::muteMode() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->muteMode;
}

int GstAudioDeviceModule::setMuteMode(int mode) {
  if (mode != 0 && mode != 1) return -1;
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->muteMode = mode;
  // Changing the mode while muted can close or reopen the microphone at once, since mode 1 counts
  // a muted microphone as not wanted.
  return impl_->apply();
}

bool GstAudioDeviceModule::isVoiceProcessingEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->voiceProcessing;
}

int GstAudioDeviceModule::setVoiceProcessingEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  if (impl_->voiceProcessing == enabled) return 0;
  impl_->voiceProcessing = enabled;
  // Voice processing is chosen when the capture pipeline is built, so a change needs a new
  // pipeline. An unchanged value returns above and avoids the gap.
  impl_->restartCaptureIfRunning();
  return 0;
}

bool GstAudioDeviceModule::isVoiceProcessingBypassed() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->voiceProcessingBypassed;
}

void GstAudioDeviceModule::setVoiceProcessingBypassed(bool bypassed) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  if (impl_->voiceProcessingBypassed == bypassed) return;
  impl_->voiceProcessingBypassed = bypassed;
  impl_->restartCaptureIfRunning();
}

bool GstAudioDeviceModule::isVoiceProcessingAGCEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->agc;
}

void GstAudioDeviceModule::setVoiceProcessingAGCEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  if (impl_->agc == enabled) return;
  impl_->agc = enabled;
  impl_->restartCaptureIfRunning();
}

bool GstAudioDeviceModule::isAdvancedDuckingEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->advancedDucking;
}

void GstAudioDeviceModule::setAdvancedDuckingEnabled(bool enabled) {
  // Other applications' audio is the sound server's business here: the
  // setting is kept for the host to read back.
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->advancedDucking = enabled;
}

int GstAudioDeviceModule::duckingLevel() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->duckingLevel;
}

void GstAudioDeviceModule::setDuckingLevel(int level) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->duckingLevel = level;
}

bool GstAudioDeviceModule::isManualRenderingMode() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->manualRendering;
}

int GstAudioDeviceModule::setManualRenderingMode(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  if (impl_->manualRendering == enabled) return 0;
  // `apply` does not compare this setting and would see no difference, so the steps for stopping
  // and disabling are taken here first. With `started` false it then enables and starts the engine
  // under the new mode.
  impl_->manualRendering = enabled;
  if (!impl_->started) return 0;
  // The devices come or go: the engine goes through its life cycle again.
  impl_->stopRunning();
  impl_->started = false;
  if (impl_->delegate) {
    // Playout and recording demand has not changed here, so the delegate is given the state the
    // engine had.
    impl_->delegate->engineDidStop(impl_->engine.get(), impl_->enabledPlayout, impl_->enabledRecording);
  }
  impl_->enabled = false;
  if (impl_->delegate) {
    impl_->delegate->engineDidDisable(impl_->engine.get(), impl_->enabledPlayout, impl_->enabledRecording);
  }
  return impl_->apply();
}

bool GstAudioDeviceModule::isRecordingAlwaysPreparedMode() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->recordingAlwaysPrepared;
}

int GstAudioDeviceModule::setRecordingAlwaysPreparedMode(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->recordingAlwaysPrepared = enabled;
  return impl_->apply();
}

bool GstAudioDeviceModule::isMicrophoneMuted() const { return impl_->microphoneMuted.load(); }

int GstAudioDeviceModule::setMicrophoneMuted(bool muted) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  if (impl_->microphoneMuted.exchange(muted) == muted) return 0;
  // In mode 0 the ticker reads the flag at its next block, and nothing has to restart.
  return impl_->muteMode == 1 ? impl_->apply() : 0;
}

int GstAudioDeviceModule::initAndStartRecording() {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->hostRecording = true;
  return impl_->apply();
}

int GstAudioDeviceModule::stopRecording() {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->hostRecording = false;
  return impl_->apply();
}

bool GstAudioDeviceModule::isRecording() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  // False for an engine that is only prepared to record, where recording is enabled but no input
  // is wanted.
  return impl_->started && impl_->capturing;
}

bool GstAudioDeviceModule::isPlaying() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->started && impl_->enabledPlayout;
}

bool GstAudioDeviceModule::isEngineRunning() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->started;
}

std::vector<AudioDeviceInfo> GstAudioDeviceModule::devices(int type) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->listDevices(type);
}

AudioDeviceInfo GstAudioDeviceModule::defaultDevice(int type) const {
  const auto list = devices(type);
  for (const auto& device : list) {
    if (device.isDefault) return device;
  }
  // The virtual device, which ends every list.
  return list.back();
}

AudioDeviceInfo GstAudioDeviceModule::currentDevice(int type) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  // If the chosen device has been unplugged, its id matches nothing and the virtual device is
  // returned, which is also what the pipelines fall back to when they are built.
  const std::string& id = type == 1 ? impl_->inputId : impl_->outputId;
  for (const auto& device : impl_->listDevices(type)) {
    if (device.deviceId == id) return device;
  }
  return impl_->listDevices(type).back();
}

bool GstAudioDeviceModule::selectDevice(int type, const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  const auto list = impl_->listDevices(type);
  // An unknown id is refused before anything changes, so the present device goes on.
  if (std::none_of(list.begin(), list.end(), [&](const AudioDeviceInfo& d) { return d.deviceId == id; })) {
    return false;
  }
  if (type == 1) {
    impl_->inputId = id;
    impl_->restartCaptureIfRunning();
  } else {
    impl_->outputId = id;
    // The second condition covers running playout that has no pipeline because the virtual output
    // discards it; a real device chosen then has to be started too. Only the output pipeline is
    // swapped, and the delegate is not told.
    if (impl_->outputPipeline || (impl_->started && impl_->enabledPlayout && !impl_->manualRendering)) {
      impl_->stopOutput();
      impl_->startOutput();
    }
  }
  return true;
}

void GstAudioDeviceModule::setVirtualInput(const VirtualAudioInput& input) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->virtualInput = input;
  impl_->inputId = kVirtualInputId;
  impl_->restartCaptureIfRunning();
}

void GstAudioDeviceModule::setVirtualOutput(const VirtualAudioOutput& output) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  impl_->virtualOutput = output;
  impl_->outputId = kVirtualOutputId;
  // A new pipeline is built even when the virtual output was already in use, since its kind or
  // path may have changed. While nothing plays, the settings wait for the next start.
  if (impl_->started && impl_->enabledPlayout && !impl_->manualRendering) {
    impl_->stopOutput();
    impl_->startOutput();
  }
}

void GstAudioDeviceModule::setCapturePostProcessingDelegate(std::shared_ptr<AudioProcessingDelegate> delegate) {
  std::shared_ptr<AudioProcessingDelegate> old;
  {
    std::lock_guard<std::mutex> lock(impl_->tickMutex);
    // Only a delegate the ticker has taken up is released. The call is made after the lock is
    // gone, so the delegate's code does not run with `tickMutex` held.
    if (impl_->capturePostReady) old = impl_->capturePost;
    impl_->capturePost = std::move(delegate);
    impl_->capturePostReady = false;
  }
  if (old) old->audioProcessingRelease();
}

void GstAudioDeviceModule::setRenderPreProcessingDelegate(std::shared_ptr<AudioProcessingDelegate> delegate) {
  std::shared_ptr<AudioProcessingDelegate> old;
  {
    std::lock_guard<std::mutex> lock(impl_->tickMutex);
    if (impl_->renderPreReady) old = impl_->renderPre;
    impl_->renderPre = std::move(delegate);
    impl_->renderPreReady = false;
  }
  if (old) old->audioProcessingRelease();
}

void GstAudioDeviceModule::setProcessingMuted(bool muted) { impl_->processingMuted.store(muted); }

int GstAudioDeviceModule::addPlayoutTap(PlayoutTap tap) {
  std::lock_guard<std::mutex> lock(impl_->tickMutex);
  // Ids start at 1 and count upwards, so the id of a removed tap is not given to a later one.
  const int id = impl_->nextTapId++;
  impl_->taps.emplace(id, std::move(tap));
  return id;
}

void GstAudioDeviceModule::removePlayoutTap(int id) {
  PlayoutTap removed;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(impl_->tickMutex);
  auto found = impl_->taps.find(id);
  if (found == impl_->taps.end()) return;
  removed = std::move(found->second);
  impl_->taps.erase(found);
}

AudioFormat GstAudioDeviceModule::engineFormat() const { return impl_->format; }

std::shared_ptr<AudioEngine> GstAudioDeviceModule::engine() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  return impl_->engine;
}

int GstAudioDeviceModule::addCaptureSink(const std::shared_ptr<CaptureSink>& sink) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  {
    std::lock_guard<std::mutex> tick(impl_->tickMutex);
    // Registered before `apply`, which counts the sinks to decide on recording. The sink stays
    // registered even when `apply` returns a code, and counts again at the next attempt.
    impl_->sinks.push_back(sink);
  }
  return impl_->apply();
}

void GstAudioDeviceModule::removeCaptureSink(const CaptureSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(impl_->control);
  {
    std::lock_guard<std::mutex> tick(impl_->tickMutex);
    std::erase_if(impl_->sinks, [sink](const std::weak_ptr<CaptureSink>& known) {
      auto live = known.lock();
      // Expired entries go as well. This is what removes a sink that calls from its own
      // destructor, when its weak pointer can no longer be locked.
      return !live || live.get() == sink;
    });
  }
  impl_->apply();
}

std::shared_ptr<PlayoutInput> GstAudioDeviceModule::addPlayoutInput() {
  std::shared_ptr<PlayoutInput> input(new PlayoutInput());
  input->module_.store(this);
  {
    std::lock_guard<std::mutex> tick(impl_->tickMutex);
    // Listed before the job is posted, so that the job's `apply` finds the demand for playout and
    // wires the player.
    impl_->inputs.push_back(input.get());
  }
  // Starting the engine can take time and call the delegate, so it is left to the engine queue.
  // The caller gets its input at once, and pushes are refused until the player is wired.
  EngineQueue::shared().post([this] {
    std::lock_guard<std::recursive_mutex> lock(impl_->control);
    impl_->apply();
  });
  return input;
}

void GstAudioDeviceModule::removePlayoutInput(PlayoutInput* input) {
  std::shared_ptr<AudioEngine> engine;
  {
    std::lock_guard<std::mutex> tick(impl_->tickMutex);
    std::erase(impl_->inputs, input);
    // The player's engine is read under the same lock in which `wireNewPlayers` attaches players.
    // Once the input is off the list, it can no longer be attached anew.
    engine = input->player_->engine();
  }
  if (engine) engine->detach(input->player_);
  EngineQueue::shared().post([this] {
    std::lock_guard<std::recursive_mutex> lock(impl_->control);
    impl_->apply();
  });
}

// A running total in mono samples since the module was made; restarting capture does not reset it.
std::uint64_t GstAudioDeviceModule::droppedCaptureFrames() const { return impl_->droppedCapture.load(); }

}  // namespace zentrel::rtc::gst

namespace zentrel::rtc {

AudioDeviceModule& sharedAudioDeviceModule() {
  // The module is the process-wide factory's: asking for it builds the
  // factory, whose settings are then fixed.
  (void)PeerConnectionFactory::shared();
  return gst::GstAudioDeviceModule::shared();
}

}  // namespace zentrel::rtc
