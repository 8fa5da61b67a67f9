/*
 * Checks how AppGroupContainer finds and creates group directories, and how
 * platform::userRuntimeDirectory chooses a directory for the user. Both run against real
 * directories under fresh temporary paths, so modes, links and owners come from the file system.
 * The container tests depend on a base directory set through a static call, which the fixture sets
 * before a test and resets after it. The runtime directory tests change XDG_RUNTIME_DIR instead,
 * through an object that puts the old value back.
 */
#include <zentrel/app_group_container.h>

#include "platform/private_directory.h"
#include "platform/test_temp_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace zentrel {
namespace {

namespace fs = std::filesystem;

class AppGroupContainerTest : public ::testing::Test {
 protected:
  // The "groups" directory is only named here, not made, so the first create() has to make the
  // base as well.
  void SetUp() override { AppGroupContainer::setBaseDirectory(dir_.path() / "groups"); }
  // Runs before dir_ is destroyed, so the base no longer points into the directory when it is
  // removed.
  void TearDown() override { AppGroupContainer::setBaseDirectory(std::nullopt); }
  test::TempDirectory dir_;
};

// Uses lstat, so a symbolic link reports itself and not its target. If the call fails, the zeroed
// struct gives 0, which cannot pass for 0700.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(AppGroupContainerTest, MissingDirectoryMeansNotEntitled) {
  EXPECT_EQ(AppGroupContainer::containerDirectory("group.com.example.app"), std::nullopt);
  const auto created = AppGroupContainer::create("group.com.example.app");
  EXPECT_EQ(created, dir_.path() / "groups" / "group.com.example.app");
  EXPECT_EQ(modeOf(created), 0700u);
  EXPECT_EQ(modeOf(dir_.path() / "groups"), 0700u);
  EXPECT_EQ(AppGroupContainer::containerDirectory("group.com.example.app"), created);
  // Creating again is harmless.
  EXPECT_EQ(AppGroupContainer::create("group.com.example.app"), created);
  EXPECT_EQ(AppGroupContainer::containerDirectory("group.other"), std::nullopt);
}

TEST_F(AppGroupContainerTest, RefusesContainersOthersCouldReachOrPlant) {
  AppGroupContainer::create("group.real");
  const auto base = dir_.path() / "groups";
  fs::create_directory(base / "group.open");
  ::chmod((base / "group.open").c_str(), 0755);
  // The target is a valid private container, so being a link is the only ground for refusing this
  // one.
  fs::create_directory_symlink(base / "group.real", base / "group.link");

  EXPECT_EQ(AppGroupContainer::containerDirectory("group.open"), std::nullopt);
  EXPECT_EQ(AppGroupContainer::containerDirectory("group.link"), std::nullopt);
  // An existing directory with too wide a mode makes create() throw; it is not accepted as already
  // created.
  EXPECT_THROW(AppGroupContainer::create("group.open"), std::system_error);
  EXPECT_THROW(AppGroupContainer::create("group.link"), std::system_error);
  // Joined to the base, "" and "." would name the base itself, ".." its parent, and the last two a
  // path of more than one component.
  for (const char* bad : {"", ".", "..", "../group.real", "a/b"}) {
    EXPECT_EQ(AppGroupContainer::containerDirectory(bad), std::nullopt) << bad;
    EXPECT_THROW(AppGroupContainer::create(bad), std::system_error) << bad;
  }
  // A base that became reachable by others disables every container.
  ::chmod(base.c_str(), 0711);
  // group.real itself has not changed since it was created; the mode of its parent alone decides
  // here.
  EXPECT_EQ(AppGroupContainer::containerDirectory("group.real"), std::nullopt);
}

class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the pointer from getenv may not survive the setenv or unsetenv
    // below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserRuntimeDirectoryTest, PrefersAPrivateXdgRuntimeDir) {
  test::TempDirectory runtime;
  test::TempDirectory tmp;
  EnvironmentOverride xdg("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(platform::userRuntimeDirectory(true, tmp.path()), runtime.path());
  EXPECT_FALSE(fs::exists(tmp.path() / ("zentrel-" + std::to_string(::geteuid()))));
}

TEST(UserRuntimeDirectoryTest, FallsBackToAPrivateDirectoryUnderTmp) {
  test::TempDirectory runtime;
  test::TempDirectory tmp;
  ::chmod(runtime.path().c_str(), 0755);  // not private: ignored
  EnvironmentOverride xdg("XDG_RUNTIME_DIR", runtime.path().string());
  const auto fallback = tmp.path() / ("zentrel-" + std::to_string(::geteuid()));

  // The flag decides whether a missing fallback is made: false finds nothing yet, true creates it,
  // and the later false finds it.
  EXPECT_EQ(platform::userRuntimeDirectory(false, tmp.path()), std::nullopt);
  EXPECT_EQ(platform::userRuntimeDirectory(true, tmp.path()), fallback);
  EXPECT_EQ(modeOf(fallback), 0700u);
  EXPECT_EQ(platform::userRuntimeDirectory(false, tmp.path()), fallback);
}

TEST(UserRuntimeDirectoryTest, RefusesAPlantedFallback) {
  // With the variable unset, the fallback under tmp is the only candidate left.
  EnvironmentOverride xdg("XDG_RUNTIME_DIR", std::nullopt);
  const std::string name = "zentrel-" + std::to_string(::geteuid());
  {
    test::TempDirectory tmp;  // a symbolic link to a directory elsewhere
    test::TempDirectory target;
    fs::create_directory_symlink(target.path(), tmp.path() / name);
    EXPECT_EQ(platform::userRuntimeDirectory(true, tmp.path()), std::nullopt);
  }
  {
    test::TempDirectory tmp;  // a directory that others can write
    fs::create_directory(tmp.path() / name);
    ::chmod((tmp.path() / name).c_str(), 0777);
    EXPECT_EQ(platform::userRuntimeDirectory(true, tmp.path()), std::nullopt);
  }
  // Giving a directory to another user needs root, so other users skip this case.
  if (::geteuid() == 0) {
    test::TempDirectory tmp;  // another user's private directory
    fs::create_directory(tmp.path() / name);
    ::chmod((tmp.path() / name).c_str(), 0700);
    ASSERT_EQ(::chown((tmp.path() / name).c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::userRuntimeDirectory(true, tmp.path()), std::nullopt);
  }
  {
    test::TempDirectory tmp;  // a file
    std::ofstream(tmp.path() / name) << "x";
    EXPECT_EQ(platform::userRuntimeDirectory(true, tmp.path()), std::nullopt);
  }
}

}  // namespace
}  // namespace zentrel
