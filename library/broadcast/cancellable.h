#pragma once

#include <memory>

namespace zentrel {

/// A subscription token: `cancel()` ends the subscription; a second call
/// does nothing. Tokens are kept alive in the subscriber's set of
/// cancellables and cancel themselves when destroyed.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

using AnyCancellable = std::shared_ptr<Cancellable>;

}  // namespace zentrel
