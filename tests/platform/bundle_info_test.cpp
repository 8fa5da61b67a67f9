/*
 * Checks that BundleInfo reads XML and binary property lists, keeps the types of their values, and
 * can be filled from code. The XML files are literal text, while the binary one is built with the
 * plist library, and both go through a temporary directory. The last test also changes the
 * dictionary shared by the process, so it has to put the old contents back.
 */
#include <zentrel/bundle_info.h>

#include "platform/test_temp_directory.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>

namespace zentrel {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // test reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The dictionary takes ownership of each item set in it, so freeing the root frees them all.
std::string binaryPlist() {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("com.example.app.broadcast"));
  // A number under a key that the XML file fills with text, to test reading a value of the wrong
  // type.
  plist_dict_set_item(root, "RTCAppGroupIdentifier", plist_new_uint(42));
  plist_dict_set_item(root, "RTCScreenSharingExtension", plist_new_string("com.example.ext"));
  plist_dict_set_item(root, "Flag", plist_new_bool(1));
  plist_dict_set_item(root, "Ratio", plist_new_real(0.5));
  plist_dict_set_item(root, "List", plist_new_array());
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  // Needs the explicit length, since a binary list can contain zero bytes that would end a C
  // string early.
  std::string result(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return result;
}

TEST(BundleInfoTest, ReadsXmlAndBinaryPropertyLists) {
  test::TempDirectory dir;
  writeFile(dir.path() / "xml.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>RTCAppGroupIdentifier</key><string>group.custom</string>
</dict></plist>)");
  writeFile(dir.path() / "binary.plist", binaryPlist());

  const auto xml = BundleInfo::fromFile(dir.path() / "xml.plist");
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->bundleIdentifier(), "com.example.app");
  EXPECT_EQ(xml->string("RTCAppGroupIdentifier"), "group.custom");

  const auto binary = BundleInfo::fromFile(dir.path() / "binary.plist");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->bundleIdentifier(), "com.example.app.broadcast");
  EXPECT_EQ(binary->string("RTCScreenSharingExtension"), "com.example.ext");
  // A setting of another type is there, but not as a text.
  EXPECT_EQ(binary->value("RTCAppGroupIdentifier"), BundleInfo::Value(std::int64_t{42}));
  // string() answers the same for a wrong type as for a missing key; value() tells the two apart.
  EXPECT_EQ(binary->string("RTCAppGroupIdentifier"), std::nullopt);
  EXPECT_EQ(binary->value("Flag"), BundleInfo::Value(true));
  EXPECT_EQ(binary->value("Ratio"), BundleInfo::Value(0.5));
  // An array has no counterpart among the value types, so it reads as monostate: present, unlike
  // the missing key below.
  EXPECT_EQ(binary->value("List"), BundleInfo::Value(std::monostate{}));
  EXPECT_EQ(binary->value("Missing"), std::nullopt);
}

TEST(BundleInfoTest, UnreadableFilesGiveNothing) {
  test::TempDirectory dir;
  writeFile(dir.path() / "garbage.plist", "not a property list");
  // Valid as a property list, but its root is an array and not a dictionary.
  writeFile(dir.path() / "array.plist", R"(<plist version="1.0"><array><string>x</string></array></plist>)");
  EXPECT_FALSE(BundleInfo::fromFile(dir.path() / "missing.plist"));
  EXPECT_FALSE(BundleInfo::fromFile(dir.path() / "garbage.plist"));
  EXPECT_FALSE(BundleInfo::fromFile(dir.path() / "array.plist"));
}

TEST(BundleInfoTest, ValuesCanBeSetInCode) {
  BundleInfo info;
  EXPECT_EQ(info.bundleIdentifier(), std::nullopt);
  info.setBundleIdentifier("com.example.app");
  info.setValue("RTCAppGroupIdentifier", std::int64_t{1});
  EXPECT_EQ(info.bundleIdentifier(), "com.example.app");
  EXPECT_EQ(info.string("RTCAppGroupIdentifier"), std::nullopt);
  info.setValue("RTCAppGroupIdentifier", std::string("group.x"));
  EXPECT_EQ(info.string("RTCAppGroupIdentifier"), "group.x");
  info.removeValue("RTCAppGroupIdentifier");
  EXPECT_EQ(info.value("RTCAppGroupIdentifier"), std::nullopt);

  // The test executable has no Info.plist beside it; the process's
  // dictionary starts empty and takes values from code.
  auto& main = BundleInfo::main();
  // A copy, not a reference, so the changes below do not reach it and later tests can get the old
  // contents back.
  const BundleInfo saved = main;
  main.setBundleIdentifier("com.example.main");
  EXPECT_EQ(BundleInfo::main().bundleIdentifier(), "com.example.main");
  main.replaceContents(saved);
}

}  // namespace
}  // namespace zentrel
