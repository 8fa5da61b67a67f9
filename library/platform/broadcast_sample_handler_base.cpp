/*
 * Delivers the first finish request to the handler, or holds it with its error until a handler is
 * set; later requests are ignored.
 */
#include <zentrel/broadcast_sample_handler_base.h>

namespace zentrel {

void BroadcastSampleHandlerBase::finishBroadcastWithError(std::exception_ptr error) {
  FinishHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (finishRequested_) return;
    finishRequested_ = true;
    if (!finishHandler_) {
      pending_ = true;
      pendingError_ = error;
      return;
    }
    handler = finishHandler_;
  }
  // Called after the lock is released, so the handler may call back into this object.
  handler(error);
}

void BroadcastSampleHandlerBase::setFinishBroadcastHandler(FinishHandler handler) {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    finishHandler_ = handler;
    if (!pending_ || !handler) return;
    pending_ = false;
    error = std::move(pendingError_);
  }
  handler(error);
}

}  // namespace zentrel
