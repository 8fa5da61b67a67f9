// A second process for the broadcast tests.
//   broadcast_test_helper bundle        prints the group identifier and the
//       extension identifier derived from the Info.plist beside it
//   broadcast_test_helper <dir> observe   subscribes twice ("A" and "B") to
//       broadcastRequestStop, prints "ready", then a line "A" or "B" per
//       delivery; on standard input "cancel-a" cancels A ("cancelled-a"),
//       "ping" answers "pong"; end of input exits.
//   broadcast_test_helper <dir> post      posts broadcastStarted and exits.
#include "platform/broadcast_bundle_info.h"
#include "broadcast/darwin_notification_center.h"
#include "platform/cross_process_notification_center.h"

#include <iostream>
#include <string>

#include <unistd.h>

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  using zentrel::DarwinNotification;
  using zentrel::DarwinNotificationCenter;
  if (argc == 2 && std::string(argv[1]) == "bundle") {
    say(zentrel::BroadcastBundleInfo::groupIdentifier().value_or("(none)"));
    say(zentrel::BroadcastBundleInfo::screenSharingExtension().value_or("(none)"));
    return 0;
  }
  if (argc != 3) return 2;
  DarwinNotificationCenter center(zentrel::platform::CrossProcessNotificationCenter::create(argv[1]));
  const std::string mode = argv[2];
  if (mode == "post") {
    center.postNotification(DarwinNotification::broadcastStarted);
    return 0;
  }
  if (mode != "observe") return 2;

  auto a = center.publisher(DarwinNotification::broadcastRequestStop).sink([](DarwinNotification) { say("A"); });
  auto b = center.publisher(DarwinNotification::broadcastRequestStop).sink([](DarwinNotification) { say("B"); });
  say("ready");
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "cancel-a") {
      a->cancel();
      say("cancelled-a");
    } else if (command == "ping") {
      say("pong");
    }
  }
  return 0;
}
