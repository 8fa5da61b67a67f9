/*
 * Checks how the app group, the extension's identifier and the shared socket path are worked out
 * from a bundle: first in memory, then in a real process with its own Info.plist, then on disk. A
 * setting of string type wins; otherwise both names come from the bundle identifier, so host and
 * extension reach the same group without exchanging it. That group names the container directory
 * that holds the socket file, and the resulting path must also fit the byte limit of SocketPath.
 */
#include "platform/broadcast_bundle_info.h"

#include "common/test_support.h"
#include "platform/test_temp_directory.h"

#include <zentrel/app_group_container.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zentrel {
namespace {

TEST(BroadcastBundleInfoTest, DerivesTheSameGroupInHostAndExtension) {
  struct Case {
    std::optional<std::string> identifier;
    std::optional<BundleInfo::Value> group;
    std::optional<BundleInfo::Value> extension;
    std::optional<std::string> expectedGroup;
    std::optional<std::string> expectedExtension;
  };
  // For com.example.app.broadcast the group loses one suffix before its prefix goes on, giving
  // group.com.example.app, while the extension name is appended to the identifier as it stands.
  const Case cases[] = {
      {"com.example.app", {}, {}, "group.com.example.app", "com.example.app.broadcast"},
      {"com.example.app.broadcast", {}, {}, "group.com.example.app", "com.example.app.broadcast.broadcast"},
      // Only the last suffix goes.
      {"com.example.app.broadcast.broadcast", {}, {}, "group.com.example.app.broadcast",
       "com.example.app.broadcast.broadcast.broadcast"},
      {"com.example.broadcaster", {}, {}, "group.com.example.broadcaster", "com.example.broadcaster.broadcast"},
      {"com.example.app", std::string("group.custom"), std::string("com.example.ext"), "group.custom",
       "com.example.ext"},
      // Settings of another type are ignored.
      {"com.example.app", std::int64_t{7}, true, "group.com.example.app", "com.example.app.broadcast"},
      {std::nullopt, std::string("group.only"), {}, "group.only", std::nullopt},
      {std::nullopt, {}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    BundleInfo bundle;
    if (c.identifier) bundle.setBundleIdentifier(*c.identifier);
    if (c.group) bundle.setValue("RTCAppGroupIdentifier", *c.group);
    if (c.extension) bundle.setValue("RTCScreenSharingExtension", *c.extension);
    const auto label = c.identifier.value_or("(no identifier)");
    EXPECT_EQ(BroadcastBundleInfo::groupIdentifier(bundle), c.expectedGroup) << label;
    EXPECT_EQ(BroadcastBundleInfo::screenSharingExtension(bundle), c.expectedExtension) << label;
  }
}

// The process's own bundle: an Info.plist beside the executable.
TEST(BroadcastBundleInfoTest, ReadsTheInfoPlistBesideTheExecutable) {
  test::TempDirectory dir;
  const auto executable = dir.path() / "extension";
  // The helper is copied so that its directory, and with it the bundle it finds, belongs to this
  // test alone.
  std::filesystem::copy_file(ZENTREL_TEST_HELPER, executable);
  // The temporary stream is destroyed at the end of this statement, so the plist is flushed and
  // closed before the helper starts.
  std::ofstream(dir.path() / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.app.broadcast</string>
  <key>RTCScreenSharingExtension</key><integer>1</integer>
</dict></plist>)";
  FILE* pipe = ::popen((executable.string() + " bundle").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  std::string output;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) output += line;
  ASSERT_EQ(::pclose(pipe), 0);
  // The integer setting is ignored, so the second line is derived from the identifier and ends in
  // a doubled suffix.
  EXPECT_EQ(output, "group.com.example.app\ncom.example.app.broadcast.broadcast\n");
}

TEST(BroadcastBundleInfoTest, SocketPathIsInTheGroupContainer) {
  test::TempDirectory dir;
  AppGroupContainer::setBaseDirectory(dir.path());
  EXPECT_EQ(BroadcastBundleInfo::socketPath("group.com.example.app"), std::nullopt);  // not entitled

  // Creating the container is what turns the earlier nullopt into a path for the same group.
  const auto container = AppGroupContainer::create("group.com.example.app");
  const auto path = BroadcastBundleInfo::socketPath("group.com.example.app");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->path(), (container / "rtc_SSFD").string());

  // A container too deep for a socket address.
  const std::string deep(100, 'g');
  // The group name, two separators and rtc_SSFD already make 110 bytes before the base directory
  // is counted, which is over the limit of 103.
  AppGroupContainer::create(deep);
  test::LogCapture log;
  EXPECT_EQ(BroadcastBundleInfo::socketPath(deep), std::nullopt);
  EXPECT_TRUE(log.contains("Invalid socket path: " + (dir.path() / deep / "rtc_SSFD").string()));
  // The base directory is static state shared by the whole process, so the override must not
  // outlive the temporary directory.
  AppGroupContainer::setBaseDirectory(std::nullopt);
}

TEST(SocketPathTest, LimitCountsUtf8Bytes) {
  // "é" is two bytes: 103 bytes are 102 characters, 104 bytes 103.
  const std::string accepted = "/tmp/\xC3\xA9" + std::string(96, 'a');
  // The accepted path is 5 + 2 + 96 = 103 bytes; one more ASCII letter crosses the limit, although
  // the character count is then still 103.
  const std::string refused = accepted + "b";
  ASSERT_EQ(accepted.size(), 103u);
  ASSERT_EQ(refused.size(), 104u);

  test::LogCapture log;
  const auto path = SocketPath::create(accepted);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->path(), accepted);
  EXPECT_FALSE(log.contains("Invalid socket path"));

  EXPECT_EQ(SocketPath::create(refused), std::nullopt);
  EXPECT_TRUE(log.contains("Invalid socket path: " + refused));
}

}  // namespace
}  // namespace zentrel
