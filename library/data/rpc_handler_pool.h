#pragma once

#include <zentrel/rpc.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>

namespace zentrel {

/// The threads that run blocking method handlers. A blocking call on the
/// shared pool would hold up every task of the library, so these handlers
/// get a small pool of their own; a handler that never returns ties up one
/// of its threads and nothing else.
class RpcHandlerPool {
 public:
  static boost::asio::thread_pool& pool();

  /// Runs `handler` on the pool and resumes the caller on its own executor
  /// with the handler's result or failure. The wait cannot be cut short: a
  /// running handler cannot be interrupted, and the caller decides what to
  /// do with a result that arrives after it was cancelled.
  static boost::asio::awaitable<std::string> run(RpcHandler handler, RpcInvocationData data);
};

}  // namespace zentrel
