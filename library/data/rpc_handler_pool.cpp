/*
 * Runs blocking handlers on a separate thread pool and bridges them to coroutines. The awaiting
 * caller is suspended while one job calls the handler, then a second job posted to the caller's
 * executor resumes it with the result or exception.
 */
#include "data/rpc_handler_pool.h"

#include "support/executors.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace zentrel {

boost::asio::thread_pool& RpcHandlerPool::pool() { return Executors::blockingPool(); }

boost::asio::awaitable<std::string> RpcHandlerPool::run(RpcHandler handler, RpcInvocationData data) {
  using Signature = void(std::exception_ptr, std::string);
  auto initiate = [handler = std::move(handler), data = std::move(data)](auto completion) mutable {
    // The awaiting coroutine's executor is used; the shared one is only a fallback for a
    // completion that has none associated.
    Executor executor = boost::asio::get_associated_executor(completion, Executors::shared());
    auto work = [handler = std::move(handler), data = std::move(data), executor,
                 completion = std::move(completion)]() mutable {
      std::string result;
      std::exception_ptr error;
      try {
        // An exception must not leave the pool thread, so it is captured here and rethrown to the
        // caller by the co_await below.
        result = handler(data);
      } catch (...) {
        error = std::current_exception();
      }
      // The handler and its captures go away on this thread, not the caller's.
      handler = nullptr;
      auto finish = [completion = std::move(completion), error, result = std::move(result)]() mutable {
        std::move(completion)(error, std::move(result));
      };
      // Completing directly here would resume the caller's coroutine on a blocking-pool thread.
      boost::asio::post(executor, std::move(finish));
    };
    boost::asio::post(pool(), std::move(work));
  };
  std::string result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      initiate, boost::asio::use_awaitable);
  co_return result;
}

}  // namespace zentrel
