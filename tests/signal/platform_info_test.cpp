/*
 * Checks how the library describes the machine it runs on: the OS version taken from a kernel
 * release string, the machine model, and the kind of network in use. The network tests build a
 * small imitation of the kernel's routing table and interface directory under a temporary path,
 * then ask networkTypeFrom to read it, so the result does not depend on the real network.
 */
#include "signal/platform_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace zentrel {
namespace {

TEST(PlatformInfoTest, FormatsKernelReleaseAsVersion) {
  // At most three numbers are kept, and zeros at the end are dropped: "6.1.0-18-amd64" gives 6.1.0
  // and then "6.1", and "6.0.0" gives "6". A zero in the middle stays, as in "6.0.1", and text
  // without a leading number gives "0".
  const std::pair<const char*, const char*> cases[] = {
      {"6.1.0-18-amd64", "6.1"},
      {"5.15.133.1-microsoft-standard", "5.15.133"},
      {"6.0.0", "6"},
      {"6.0.1", "6.0.1"},
      {"4.19", "4.19"},
      {"10.2.0+", "10.2"},
      {"7", "7"},
      {"garbage", "0"},
  };
  for (const auto& [release, expected] : cases) {
    EXPECT_EQ(PlatformInfo::formatOsVersion(release), expected) << release;
  }
}

TEST(PlatformInfoTest, IdentifiesThisMachine) {
  EXPECT_EQ(PlatformInfo::osName(), "linux");
  EXPECT_FALSE(PlatformInfo::osVersion().empty());
  // The model is the kernel's machine name, read here through the uname
  // program rather than the call the library makes.
  std::string machine;
  if (FILE* pipe = popen("uname -m", "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof(buffer), pipe)) machine += buffer;
    pclose(pipe);
  }
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' ')) machine.pop_back();
  // Stops here if uname gave no output, since the comparison below would then say nothing about
  // the library.
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(PlatformInfo::deviceModel(), machine);
}

class NetworkTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's directories.
    root_ = std::filesystem::temp_directory_path() / ("zentrel-net-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(root_ / "net");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // One route per line: interface, destination, flags, metric.
  void writeRoutes(const std::vector<std::tuple<std::string, std::string, std::string, int>>& routes) {
    std::string text = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    for (const auto& [iface, destination, flags, metric] : routes) {
      // Destination and mask are hexadecimal. A default route has zero for both; other routes get
      // a nonzero mask.
      const std::string mask = destination == "00000000" ? "00000000" : "00FFFFFF";
      text += iface + "\t" + destination + "\t0100A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask +
              "\t0\t0\t0\n";
    }
    writeFile(root_ / "route", text);
  }
  // Reads the files afresh on each call, so a test can rewrite the routes and ask again.
  std::optional<std::string> type() { return PlatformInfo::networkTypeFrom(root_ / "route", root_ / "net"); }

  std::filesystem::path root_;
};

TEST_F(NetworkTypeTest, ReadsTheKindOfTheDefaultRouteInterface) {
  // wlp2s0, wlan1, usb0 and eth0 share the same type value, so other files must tell them apart:
  // DEVTYPE in uevent for wlp2s0 and usb0, and the phy80211 directory for wlan1. eth0 has neither
  // and counts as wired.
  writeFile(root_ / "net/wlp2s0/type", "1\n");
  writeFile(root_ / "net/wlp2s0/uevent", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n");
  writeFile(root_ / "net/wlan1/type", "1\n");
  writeFile(root_ / "net/wlan1/phy80211/name", "phy1\n");
  writeFile(root_ / "net/wwan0/type", "519\n");
  writeFile(root_ / "net/usb0/type", "1\n");
  writeFile(root_ / "net/usb0/uevent", "DEVTYPE=wwan\n");
  writeFile(root_ / "net/eth0/type", "1\n");
  writeFile(root_ / "net/lo/type", "772\n");
  writeFile(root_ / "net/tun0/type", "65534\n");

  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"wlp2s0", "wifi"}, {"wlan1", "wifi"},    {"wwan0", "cellular"},  {"usb0", "cellular"},
      {"eth0", "wired"},  {"lo", std::nullopt}, {"tun0", std::nullopt}, {"missing0", std::nullopt},
  };
  for (const auto& [iface, expected] : cases) {
    // The eth9 route has the lower metric, 0 against 100, but is not a default route, so it must
    // not be chosen.
    writeRoutes({{"eth9", "0000A8C0", "0001", 0}, {iface, "00000000", "0003", 100}});
    EXPECT_EQ(type(), expected) << iface;
  }
}

TEST_F(NetworkTypeTest, PrefersTheLowestMetricAndIgnoresRoutesThatAreDown) {
  writeFile(root_ / "net/eth0/type", "1\n");
  writeFile(root_ / "net/wlan0/type", "1\n");
  writeFile(root_ / "net/wlan0/wireless/x", "");
  writeRoutes({{"eth0", "00000000", "0003", 600}, {"wlan0", "00000000", "0003", 100}});
  EXPECT_EQ(type(), "wifi");
  // Flags 0002 lack the lowest bit, which marks a route as up. wlan0 is passed over despite its
  // metric of 100, and eth0 with 600 wins.
  writeRoutes({{"eth0", "00000000", "0003", 600}, {"wlan0", "00000000", "0002", 100}});
  EXPECT_EQ(type(), "wired");
  writeRoutes({{"eth0", "0000A8C0", "0001", 0}});
  EXPECT_EQ(type(), std::nullopt);
  // A missing routing table must give no type, not an exception.
  std::filesystem::remove(root_ / "route");
  EXPECT_EQ(type(), std::nullopt);
}

}  // namespace
}  // namespace zentrel
