/*
 * Wraps a cross-process notification center so that callers post and observe enum cases instead of
 * names. A sink registers a closure with the center and returns a token whose cancel action
 * unregisters it. Both share one mutex-guarded slot holding the subscriber, so emptying the slot
 * also silences a delivery that has not read it yet.
 */
#include "broadcast/darwin_notification_center.h"

#include "platform/cross_process_notification_center.h"

#include <mutex>
#include <string>
#include <utility>

namespace zentrel {

DarwinNotificationCenter& DarwinNotificationCenter::shared() {
  // Never destroyed: subscriptions may outlive static destruction.
  static DarwinNotificationCenter* const instance =
      new DarwinNotificationCenter(Center::shared());
  return *instance;
}

DarwinNotificationCenter::DarwinNotificationCenter(std::shared_ptr<Center> notificationCenter)
    : center_(std::move(notificationCenter)) {}

void DarwinNotificationCenter::postNotification(DarwinNotification name) const {
  if (center_) center_->post(notificationName(name));
}

DarwinNotificationCenter::Publisher DarwinNotificationCenter::publisher(DarwinNotification name) const {
  return Publisher(name, center_);
}

std::shared_ptr<Subscription> DarwinNotificationCenter::Publisher::sink(Subscriber subscriber) const {
  if (!center_ || !subscriber) return std::make_shared<Subscription>(nullptr);
  // The observer and the token share the subscriber's slot, not the token
  // itself, so a subscriber may drop its own token from inside its call.
  struct Slot {
    std::mutex mutex;
    Subscriber subscriber;
  };
  auto slot = std::make_shared<Slot>();
  slot->subscriber = std::move(subscriber);
  auto deliver = [slot, name = name_] {
    Subscriber subscriber;
    {
      // Copied under the lock but called outside it: the mutex is not recursive, so a subscriber
      // that cancels from its own call would otherwise deadlock.
      std::lock_guard lock(slot->mutex);
      subscriber = slot->subscriber;
    }
    if (subscriber) subscriber(name);
  };
  const auto observer = center_->addObserver(std::string(notificationName(name_)), std::move(deliver));
  if (!observer) return std::make_shared<Subscription>(nullptr);
  return std::make_shared<Subscription>([slot, center = center_, id = *observer] {
    // Keeps the old subscriber until the observer is removed, so that its captures are destroyed
    // outside the lock.
    Subscriber dropped;
    {
      std::lock_guard lock(slot->mutex);
      dropped = std::exchange(slot->subscriber, nullptr);
    }
    center->removeObserver(id);
  });
}

}  // namespace zentrel
