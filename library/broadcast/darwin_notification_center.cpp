#include "broadcast/darwin_notification_center.h"

#include "platform/cross_process_notification_center.h"

#include <string>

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

std::shared_ptr<DarwinNotificationCenter::Subscription> DarwinNotificationCenter::Publisher::sink(
    Subscriber subscriber) const {
  auto subscription = std::make_shared<Subscription>(name_, center_, std::move(subscriber));
  subscription->start();
  return subscription;
}

DarwinNotificationCenter::Subscription::Subscription(DarwinNotification name,
                                                     std::shared_ptr<Center> center,
                                                     Subscriber subscriber)
    : name_(name), center_(std::move(center)), shared_(std::make_shared<Shared>()) {
  shared_->subscriber = std::move(subscriber);
}

DarwinNotificationCenter::Subscription::~Subscription() { cancel(); }

void DarwinNotificationCenter::Subscription::start() {
  if (!center_ || !hasSubscriber()) return;
  // The observer holds the shared part, not the subscription, so that a
  // subscription dropped from its own subscriber is not used after free.
  auto deliver = [shared = shared_, name = name_] {
    Subscriber subscriber;
    {
      std::lock_guard lock(shared->mutex);
      subscriber = shared->subscriber;
    }
    if (subscriber) subscriber(name);
  };
  const auto observer = center_->addObserver(std::string(notificationName(name_)), std::move(deliver));
  std::lock_guard lock(shared_->mutex);
  observer_ = observer;
}

void DarwinNotificationCenter::Subscription::cancel() {
  Subscriber dropped;
  std::optional<std::uint64_t> observer;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->subscriber) return;
    dropped = std::move(shared_->subscriber);
    shared_->subscriber = nullptr;
    observer = observer_;
    observer_.reset();
  }
  if (center_ && observer) center_->removeObserver(*observer);
}

bool DarwinNotificationCenter::Subscription::hasSubscriber() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<bool>(shared_->subscriber);
}

}  // namespace zentrel
