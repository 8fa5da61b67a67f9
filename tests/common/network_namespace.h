#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/child_process.h"

namespace zentrel::test {

/// Marks the copy of a test that runs inside the namespace.
inline constexpr const char* kInNetworkNamespace = "ZENTREL_TEST_IN_NETWORK_NAMESPACE";

/// Whether this process is the copy started by `rerunInLoopbackNamespace`.
inline bool insideLoopbackNamespace() { return std::getenv(kInNetworkNamespace) != nullptr; }

/// Why a user and network namespace with loopback up cannot be made here
/// (CI machines may forbid user namespaces), or empty when it can.
inline std::string loopbackNamespaceUnavailable() {
  ChildProcess probe("/bin/sh", {"-c", "unshare -rn ip link set lo up"});
  const auto code = probe.waitForExit(std::chrono::seconds(30));
  if (code && *code == 0) return {};
  return "no user and network namespace here (`unshare -rn ip link set lo up` failed: " + probe.errors() + ")";
}

/// Runs the current test again, in a process of its own inside a new user
/// and network namespace whose only interface up is loopback, after the
/// shell commands `setup` (run there as the namespace's root). Returns once
/// that copy has ended, and fails the test unless it ran and passed.
inline void rerunInLoopbackNamespace(const std::string& setup = "true",
                                     std::chrono::seconds limit = std::chrono::seconds(100)) {
  char self[PATH_MAX] = {};
  const auto length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // $1 the setup, $2 this program, $3 the filter.
  const std::string inner = "ip link set lo up && eval \"$1\" && " + std::string(kInNetworkNamespace) +
                            "=1 exec \"$2\" --gtest_filter=\"$3\"";
  ChildProcess copy("/usr/bin/env", {"unshare", "-rn", "/bin/sh", "-c", inner, "sh", setup, self, filter});
  const auto code = copy.waitForExit(limit);
  const std::string report = copy.output() + copy.errors();
  ASSERT_TRUE(code.has_value()) << "the copy in the namespace did not end\n" << report;
  EXPECT_EQ(*code, 0) << report;
  // A copy that skipped or ran nothing passes no test.
  EXPECT_NE(copy.output().find("[  PASSED  ] 1 test."), std::string::npos) << report;
}

}  // namespace zentrel::test
