#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>

namespace zentrel {

using Executor = boost::asio::any_io_executor;

/// A serial executor: a strand over the shared pool, with the label that
/// names it in logs. Like an actor, it lets other work in between at every
/// `co_await` of a coroutine running on it; use `SerialRunnerActor` or a
/// worker draining a queue where work must never overlap.
struct SerialQueue {
  std::string label;
  Executor executor;
};

/// The process-wide executors.
class Executors {
 public:
  /// The shared pool every task runs on. Blocking calls never run here.
  static boost::asio::thread_pool& pool();
  /// Four threads for calls that block (application handlers), so that
  /// they never hold the shared pool. Ends with the shared pool at exit.
  static boost::asio::thread_pool& blockingPool();
  static Executor shared();
  /// A new strand over the pool.
  static Executor makeStrand();
  static SerialQueue makeSerialQueue(std::string label);
  /// Whether the calling thread is one a blocking call must never hold: a
  /// thread of the shared pool, or one marked with `markLibraryThread` (the
  /// engine's). The blocking pool's threads are meant for blocking calls.
  static bool isLibraryThread();
  /// Marks the calling thread as the library's own.
  static void markLibraryThread();
  /// Whether the calling thread is running a handler of `strand`, one made
  /// by `makeStrand` (false for any other executor).
  static bool isRunningIn(const Executor& strand);

  /// Runs `hook` once when the process ends, after the pools' work in
  /// flight has finished (or their wind-down's bound has passed) and before
  /// the pools stop. A service that the pools' work still uses while it
  /// winds down (the engine's queue) ends here, after that work and never
  /// before it. Hooks run in the reverse order of their registration.
  static void atPoolsEnd(std::function<void()> hook);

  /// The application's "main thread". By default a dedicated strand of the
  /// pool; an application with its own UI loop supplies its executor once,
  /// before it creates library objects.
  static Executor main();
  static void setMainExecutor(Executor executor);
};

}  // namespace zentrel
