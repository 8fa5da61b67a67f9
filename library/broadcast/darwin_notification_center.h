#pragma once

#include "broadcast/darwin_notification.h"

#include <zentrel/subscription.h>

#include <functional>
#include <memory>

namespace zentrel {

namespace platform {
class CrossProcessNotificationCenter;
}

/// Posts and observes the broadcast's system-wide notifications. Every
/// process of the user that observes a name gets each post of it.
class DarwinNotificationCenter {
 public:
  using Center = platform::CrossProcessNotificationCenter;
  using Subscriber = std::function<void(DarwinNotification)>;
  class Publisher;

  /// The process's instance, created on first use (thread-safe).
  static DarwinNotificationCenter& shared();

  /// An instance over a given center (null: posts and observations do
  /// nothing, as when the system offers no center).
  explicit DarwinNotificationCenter(std::shared_ptr<Center> notificationCenter);

  const std::shared_ptr<Center>& notificationCenter() const noexcept { return center_; }

  /// Posts the notification to every process of the user, at once.
  void postNotification(DarwinNotification name) const;

  /// A publisher of the notification's deliveries.
  Publisher publisher(DarwinNotification name) const;

 private:
  std::shared_ptr<Center> center_;
};

/// Produces one event (the notification's case) per delivery; never fails
/// or completes. Demand is not tracked: every delivery is passed on.
class DarwinNotificationCenter::Publisher {
 public:
  Publisher(DarwinNotification name, std::shared_ptr<Center> center)
      : name_(name), center_(std::move(center)) {}

  DarwinNotification name() const noexcept { return name_; }
  const std::shared_ptr<Center>& center() const noexcept { return center_; }

  /// Subscribes: observation starts before this returns and lasts until the
  /// token is cancelled or destroyed. The subscriber is called on the
  /// center's delivery thread; it should hand long work elsewhere. The
  /// first `cancel()` removes the observer and drops the subscriber; once it
  /// returns no call starts or is still running, except the call that
  /// itself cancels. Without a center (or when observing fails) the
  /// subscriber is dropped at once and the token ends nothing.
  std::shared_ptr<Subscription> sink(Subscriber subscriber) const;

 private:
  DarwinNotification name_;
  std::shared_ptr<Center> center_;
};

}  // namespace zentrel
