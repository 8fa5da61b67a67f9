/*
 * Pins the default room options, their equality and hash, and the rule that decides whether screen
 * sharing goes through the broadcast extension. The tests of that rule build an app group
 * container in a temporary directory, fill a BundleInfo and ask broadcastExtensionAvailable. They
 * touch state shared by the whole process: the container base directory, the main bundle and a
 * default that is worked out once. Tests that change the first two in this process put them back
 * at the end, and the test that needs an unsettled default runs in a process of its own.
 */
#include <zentrel/room_options.h>

#include "platform/test_temp_directory.h"
#include "video/broadcast_extension_availability.h"

#include <zentrel/app_group_container.h>
#include <zentrel/bundle_info.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zentrel {
namespace {

TEST(RoomOptionsTest, DefaultsAreTheDocumentedOnes) {
  const RoomOptions options;
  const auto& camera = options.defaultCameraCaptureOptions;
  const auto& screen = options.defaultScreenShareCaptureOptions;
  const auto& audio = options.defaultAudioCaptureOptions;
  const auto& video = options.defaultVideoPublishOptions;
  const auto& audioPublish = options.defaultAudioPublishOptions;
  const auto& data = options.defaultDataPublishOptions;

  // One assertion serves all these fields, so the name is streamed with it; the macro alone would
  // print only s.actual and s.expected.
  struct Switch {
    const char* field;
    bool actual;
    bool expected;
  };
  const Switch switches[] = {
      {"screen.showCursor", screen.showCursor, true},
      {"screen.appAudio", screen.appAudio, false},
      {"screen.includeCurrentApplication", screen.includeCurrentApplication, false},
      {"audio.echoCancellation", audio.echoCancellation, false},
      {"audio.autoGainControl", audio.autoGainControl, false},
      {"audio.noiseSuppression", audio.noiseSuppression, false},
      {"audio.highpassFilter", audio.highpassFilter, false},
      {"audio.typingNoiseDetection", audio.typingNoiseDetection, false},
      {"video.simulcast", video.simulcast, true},
      {"audioPublish.dtx", audioPublish.dtx, true},
      {"audioPublish.red", audioPublish.red, true},
      {"data.reliable", data.reliable, false},
      {"adaptiveStream", options.adaptiveStream, false},
      {"dynacast", options.dynacast, false},
      {"stopLocalTrackOnUnpublish", options.stopLocalTrackOnUnpublish, true},
      {"suspendLocalVideoTracksInBackground", options.suspendLocalVideoTracksInBackground, true},
      {"reportRemoteTrackStatistics", options.reportRemoteTrackStatistics, false},
  };
  for (const auto& s : switches) EXPECT_EQ(s.actual, s.expected) << s.field;

  EXPECT_EQ(camera.deviceType, std::nullopt);
  EXPECT_EQ(camera.device, std::nullopt);
  EXPECT_EQ(camera.position, CameraPosition::unspecified);
  EXPECT_EQ(camera.preferredFormat, std::nullopt);
  EXPECT_EQ(camera.dimensions, (Dimensions{1280, 720}));
  EXPECT_EQ(camera.fps, 30);

  EXPECT_EQ(screen.dimensions, (Dimensions{1920, 1080}));
  EXPECT_EQ(screen.fps, 30);
  // This executable has no Info.plist beside it: no bundle settings.
  EXPECT_FALSE(screen.useBroadcastExtension);

  // Compared as a whole, which ties the default to the named constant, while the table above
  // spells out its switches one by one.
  EXPECT_EQ(audio, AudioCaptureOptions::noProcessing);

  EXPECT_EQ(video.name, std::nullopt);
  EXPECT_EQ(video.encoding, std::nullopt);
  EXPECT_EQ(video.screenShareEncoding, std::nullopt);
  EXPECT_TRUE(video.simulcastLayers.empty());
  EXPECT_TRUE(video.screenShareSimulcastLayers.empty());
  EXPECT_EQ(video.preferredCodec, std::nullopt);
  EXPECT_EQ(video.preferredBackupCodec, std::nullopt);
  // Compared as a number, so the test pins the underlying value 0 whichever enumerator carries it.
  EXPECT_EQ(static_cast<int>(video.degradationPreference), 0);
  EXPECT_EQ(video.streamName, std::nullopt);

  EXPECT_EQ(audioPublish.name, std::nullopt);
  EXPECT_EQ(audioPublish.encoding, std::nullopt);
  EXPECT_EQ(audioPublish.streamName, std::nullopt);

  EXPECT_EQ(data.name, std::nullopt);
  EXPECT_TRUE(data.destinationIdentities.empty());
  EXPECT_EQ(data.topic, std::nullopt);

  EXPECT_FALSE(options.e2eeOptions.has_value());
}

TEST(RoomOptionsTest, AudioEncodingPresetsInOrder) {
  const int expected[] = {12000, 24000, 48000, 64000, 96000, 128000};
  // Stops the test on a different length, since the loop indexes presets by the size of expected.
  ASSERT_EQ(AudioEncoding::presets.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(AudioEncoding::presets[i].maxBitrate, expected[i]);
  EXPECT_EQ(AudioEncoding::presetMusic.maxBitrate, 48000);
}

// Every field, nested ones included, takes part in equality (and in the hash
// of video publish options).
TEST(RoomOptionsTest, EveryFieldTakesPartInEquality) {
  struct Change {
    const char* field;
    // Receives fresh default options and must set a value that differs from the default; otherwise
    // the inequality check fails even when the field is compared.
    std::function<void(RoomOptions&)> apply;
  };
  const Change changes[] = {
      {"camera.device", [](RoomOptions& o) { o.defaultCameraCaptureOptions.device = "/dev/video0"; }},
      {"camera.position", [](RoomOptions& o) { o.defaultCameraCaptureOptions.position = CameraPosition::front; }},
      {"camera.preferredFormat",
       [](RoomOptions& o) { o.defaultCameraCaptureOptions.preferredFormat = VideoCaptureFormat{{640, 480}, "YUYV"}; }},
      {"screen.useBroadcastExtension",
       [](RoomOptions& o) {
         // Flipped rather than set, because the default depends on the bundle settings of the
         // process and the opposite value differs from either.
         auto& value = o.defaultScreenShareCaptureOptions.useBroadcastExtension;
         value = !value;
       }},
      {"audio.typingNoiseDetection", [](RoomOptions& o) { o.defaultAudioCaptureOptions.typingNoiseDetection = true; }},
      {"video.preferredCodec", [](RoomOptions& o) { o.defaultVideoPublishOptions.preferredCodec = VideoCodec::vp9(); }},
      {"video.simulcastLayers",
       [](RoomOptions& o) {
         o.defaultVideoPublishOptions.simulcastLayers = {VideoParameters{Dimensions::h180_169, {160000, 15}}};
       }},
      {"video.degradationPreference",
       [](RoomOptions& o) {
         o.defaultVideoPublishOptions.degradationPreference = DegradationPreference::maintainResolution;
       }},
      {"video.streamName", [](RoomOptions& o) { o.defaultVideoPublishOptions.streamName = "main"; }},
      {"audioPublish.encoding",
       [](RoomOptions& o) { o.defaultAudioPublishOptions.encoding = AudioEncoding::presetSpeech; }},
      {"data.destinationIdentities",
       [](RoomOptions& o) { o.defaultDataPublishOptions.destinationIdentities = {"alice"}; }},
      {"data.topic", [](RoomOptions& o) { o.defaultDataPublishOptions.topic = "chat"; }},
      {"e2eeOptions", [](RoomOptions& o) { o.e2eeOptions = E2EEOptions(nullptr, EncryptionType::gcm); }},
      {"reportRemoteTrackStatistics", [](RoomOptions& o) { o.reportRemoteTrackStatistics = true; }},
  };
  const RoomOptions defaults;
  const std::hash<VideoPublishOptions> hash;
  for (const auto& change : changes) {
    RoomOptions changed;
    change.apply(changed);
    // An equality operator that left this field out would still call the two equal and fail here.
    EXPECT_NE(changed, defaults) << change.field;
    const RoomOptions copy = changed;
    EXPECT_EQ(copy, changed) << change.field;
    // Equal values must have equal hashes, or unordered containers would lose them.
    EXPECT_EQ(hash(copy.defaultVideoPublishOptions), hash(changed.defaultVideoPublishOptions)) << change.field;
    // Rows such as data.topic leave the video publish options alone, so their hashes stay equal
    // and must not be compared as different. Differing hashes are not promised for all unequal
    // values; the check relies on the fixed ones in this table.
    if (changed.defaultVideoPublishOptions != defaults.defaultVideoPublishOptions) {
      EXPECT_NE(hash(changed.defaultVideoPublishOptions), hash(defaults.defaultVideoPublishOptions)) << change.field;
    }
  }

  // Encryption options compare by their key provider's identity and type.
  RoomOptions gcm;
  // Both key providers are null, so the encryption type is the only difference between the two
  // options.
  gcm.e2eeOptions = E2EEOptions(nullptr, EncryptionType::gcm);
  RoomOptions custom;
  custom.e2eeOptions = E2EEOptions(nullptr, EncryptionType::custom);
  EXPECT_NE(gcm, custom);
}

// An empty optional leaves that setting out of the bundle, or creates no container at all.
struct BundleCase {
  const char* label;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> groupSetting;
  std::optional<std::string> extensionSetting;
  std::optional<std::string> container;  // the group whose container exists
  bool expected;
};

// An identifier is enough once the container of its group exists: com.example.app and
// com.example.app.broadcast both lead to group.com.example.app. With a group setting and no
// identifier, the extension must be named too, and the container must belong to that very group,
// so group.custom with only group.other present gives false.
TEST(RoomOptionsTest, BroadcastExtensionNeedsGroupSocketAndExtension) {
  // A Unix socket address on Linux has room for 108 bytes of path, and this name takes 100 before
  // the base directory is added. Its row has both settings and a matching container, which leaves
  // the length as the only reason for false.
  const std::string deepGroup(100, 'g');  // its socket path would not fit
  const BundleCase cases[] = {
      {"nothing", {}, {}, {}, {}, false},
      {"identifier, not entitled", "com.example.app", {}, {}, {}, false},
      {"identifier and its group", "com.example.app", {}, {}, "group.com.example.app", true},
      {"extension process", "com.example.app.broadcast", {}, {}, "group.com.example.app", true},
      {"group setting, no extension", {}, "group.custom", {}, "group.custom", false},
      {"both settings", {}, "group.custom", "com.example.ext", "group.custom", true},
      {"both settings, another group's container", {}, "group.custom", "com.example.ext", "group.other", false},
      {"socket path too long", {}, deepGroup, "com.example.ext", deepGroup, false},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so a container made for an earlier row cannot satisfy a later
    // one.
    test::TempDirectory base;
    AppGroupContainer::setBaseDirectory(base.path());
    // Comes after the base directory is set, because the container is created beneath it.
    if (c.container) AppGroupContainer::create(*c.container);
    BundleInfo bundle;
    if (c.bundleIdentifier) bundle.setBundleIdentifier(*c.bundleIdentifier);
    if (c.groupSetting) bundle.setValue("RTCAppGroupIdentifier", *c.groupSetting);
    if (c.extensionSetting) bundle.setValue("RTCScreenSharingExtension", *c.extensionSetting);
    EXPECT_EQ(broadcastExtensionAvailable(bundle), c.expected) << c.label;
  }
  // The last case's directory is already gone, so a base left in place would point later tests at
  // nothing.
  AppGroupContainer::setBaseDirectory(std::nullopt);
}

// The default is settled by the first options made in the process; later
// changes to the bundle do not move it.
TEST(RoomOptionsTest, BroadcastExtensionDefaultIsWorkedOutOnce) {
  // Settles the default if no earlier test has, and therefore has to run before the bundle is
  // changed.
  const bool before = ScreenShareCaptureOptions::defaultToBroadcastExtension();
  EXPECT_FALSE(before);

  test::TempDirectory base;
  AppGroupContainer::setBaseDirectory(base.path());
  AppGroupContainer::create("group.com.example.app");
  auto& main = BundleInfo::main();
  // A copy, not a reference, so it keeps the old contents while main is altered.
  const BundleInfo saved = main;
  main.setBundleIdentifier("com.example.app");
  // Without this precondition the test would prove nothing: it shows that a default worked out now
  // would be true, while the settled one is false.
  ASSERT_TRUE(broadcastExtensionAvailable(main));

  EXPECT_EQ(ScreenShareCaptureOptions::defaultToBroadcastExtension(), before);
  EXPECT_EQ(RoomOptions().defaultScreenShareCaptureOptions.useBroadcastExtension, before);

  main.replaceContents(saved);
  AppGroupContainer::setBaseDirectory(std::nullopt);
}

// A process whose bundle is set up before any options are made shares the
// screen through the extension by default. Run in a fresh process, since
// this one has settled its default already.
TEST(RoomOptionsTest, BroadcastExtensionDefaultFollowsTheMainBundle) {
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit
  // the default already settled in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    const test::TempDirectory base;
    AppGroupContainer::setBaseDirectory(base.path());
    AppGroupContainer::create("group.com.example.app");
    BundleInfo::main().setBundleIdentifier("com.example.app");
    // The first options made in the child, so the default is worked out here from the bundle set
    // just above.
    const bool byDefault = RoomOptions().defaultScreenShareCaptureOptions.useBroadcastExtension;
    std::filesystem::remove_all(base.path());  // exit() skips the destructor
    // The exit status carries the answer to the parent: 0 when the extension is the default, 1
    // when it is not.
    std::exit(byDefault ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zentrel
