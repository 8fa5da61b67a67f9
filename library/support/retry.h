#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace zentrel {

/// Runs `attempt` up to `attempts` times, waiting `wait(k - 1)` seconds
/// after failed attempt k; the last attempt's outcome is the result. Each
/// attempt and wait is logged at debug level ("[Retry] Attempt k of n,
/// delay: W", "[Retry] Waiting for W seconds..."). Cancellation of the
/// caller ends the loop between attempts.
boost::asio::awaitable<void> retry(int attempts, std::function<double(int)> wait,
                                   std::function<boost::asio::awaitable<void>()> attempt);

}  // namespace zentrel
