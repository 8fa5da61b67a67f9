/*
 * Static entry points for logging, device setup and access requests; the access request bridges a
 * coroutine to a plain callback.
 */
#include <zentrel/zentrel_sdk.h>

#include "video/device_access.h"
#include "support/executors.h"
#include "video/capture_device_manager.h"

#include <zentrel/logging.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zentrel {

void ZentrelSDK::setLoggerStandardOutput() {
  logging::bootstrap(
      std::make_shared<StreamLogHandler>(StreamLogHandler::Stream::standardOutput, LogLevel::debug));
}

void ZentrelSDK::prepare() { CaptureDeviceManager::shared(); }

void ZentrelSDK::ensureDeviceAccess(std::set<MediaType> types, std::function<void(bool)> completion) {
  // Captures nothing: parameters are kept in the coroutine frame, whereas captures would vanish
  // with this closure once the function returns.
  auto run = [](std::set<MediaType> kinds, std::function<void(bool)> done) -> boost::asio::awaitable<void> {
    const bool authorized = co_await zentrel::ensureDeviceAccess(std::move(kinds));
    // An empty callback is allowed; otherwise it runs from the coroutine, not inside the caller's
    // call.
    if (done) done(authorized);
  };
  boost::asio::co_spawn(Executors::shared(), run(std::move(types), std::move(completion)),
                        boost::asio::detached);
}

}  // namespace zentrel
