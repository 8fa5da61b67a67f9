#pragma once

#include <zentrel/zentrel_sdk.h>

#include <boost/asio/awaitable.hpp>

#include <set>
#include <string>
#include <vector>

namespace zentrel {

/// Awaitable form of `ZentrelSDK::ensureDeviceAccess`.
boost::asio::awaitable<bool> ensureDeviceAccess(std::set<MediaType> types);

/// Whether any of the device nodes can be opened for reading and writing.
bool canOpenAnyDevice(const std::vector<std::string>& paths);

}  // namespace zentrel
