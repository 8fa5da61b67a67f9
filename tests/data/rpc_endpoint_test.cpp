/*
 * Tests remote calls between endpoints in one process, from time-out arithmetic up to whole calls,
 * cancellation, failed sends and flooding. In the fixture tests each endpoint's send function
 * hands its packet to a router object, which records it and posts it to a strand that calls the
 * target endpoint. Requests, acks and responses all take this path, so tests can inspect the
 * traffic, or forge packets by calling an endpoint directly. Endpoints are owned by the test and
 * held weakly by the router. Blocking handlers wait on a shared gate that the fixture opens at the
 * latest when it is destroyed.
 */
#include "data/rpc_endpoint.h"

#include "common/test_support.h"
#include "data/rpc_handler_pool.h"
#include "data/rpc_packets.h"
#include "support/async_completer.h"
#include "support/executors.h"
#include "support/task.h"

#include <zentrel/errors.h>
#include <zentrel/rpc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace zentrel {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RpcError and outside the unnamed one below. A failed comparison then shows code, message and
// data.
void PrintTo(const RpcError& error, std::ostream* os) {
  *os << "RpcError(" << error.code() << ", \"" << error.message() << "\", \"" << error.data() << "\")";
}

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::eventually;
using test::LogCapture;
using test::runBlocking;
using BuiltIn = RpcError::BuiltInError;

// A stand-in for the server's routing: delivers each packet to the endpoint
// of every destination identity, in send order, stamping the sender's
// identity as the server does. Records every packet it accepted; rules can
// make a send fail or drop a packet on the way.
class Router : public std::enable_shared_from_this<Router> {
 public:
  // The packet is kept as it is delivered, already stamped with the sender's identity.
  struct Sent {
    std::string from;
    proto::DataPacket packet;
  };
  using Rule = std::function<bool(const Sent&)>;

  // The constructor is private because join calls weak_from_this, which yields a usable pointer
  // only when a shared_ptr owns the router.
  static std::shared_ptr<Router> create() { return std::shared_ptr<Router>(new Router()); }

  // The send function holds the router weakly and the router holds the endpoint weakly, so neither
  // keeps the other alive and the returned pointer decides how long the endpoint lives. Joining
  // again under the same identity redirects later packets to the new endpoint.
  std::shared_ptr<RpcEndpoint> join(const std::string& identity) {
    std::weak_ptr<Router> weak = weak_from_this();
    auto send = [weak, identity](proto::DataPacket packet) { return Router::send(weak, identity, std::move(packet)); };
    std::shared_ptr<RpcEndpoint> endpoint = RpcEndpoint::create(send);
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[identity] = endpoint;
    return endpoint;
  }

  // Replaces any earlier rule. A packet for which the rule returns true is neither recorded nor
  // delivered, and its sender gets an invalidState error.
  void failIf(Rule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = std::move(rule);
  }
  void dropIf(Rule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = std::move(rule);
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<Sent> sentBy(const std::string& from) const {
    std::vector<Sent> result;
    // sent() returns a copy, so moving elements out of it leaves the router's own record
    // untouched.
    for (Sent& s : sent()) {
      if (s.from == from) result.push_back(std::move(s));
    }
    return result;
  }

  // The ids of the requests `from` sent to `to`, once there are `count`.
  std::vector<std::string> requestIds(const std::string& from, const std::string& to, std::size_t count = 1) const {
    std::vector<std::string> ids;
    const bool arrived = eventually([&] {
      // Each poll scans the whole record again, so without this an id would be listed once per
      // poll. For the same reason `count` covers all matching requests since the router was made,
      // not just new ones.
      ids.clear();
      for (const Sent& s : sentBy(from)) {
        if (s.packet.has_rpc_request() && s.packet.destination_identities(0) == to) {
          ids.push_back(s.packet.rpc_request().id());
        }
      }
      return ids.size() >= count;
    });
    EXPECT_TRUE(arrived) << "requests from " << from << " to " << to;
    return ids;
  }

 private:
  Router() = default;

  // Takes its arguments by value so that the coroutine frame owns them and nothing dangles if it
  // runs after the send function has returned. The locked pointer keeps the router alive while it
  // routes; once the router is gone, sends fail with invalidState.
  static awaitable<void> send(std::weak_ptr<Router> weak, std::string from, proto::DataPacket packet) {
    std::shared_ptr<Router> router = weak.lock();
    if (!router) throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
    router->route(from, std::move(packet));
    co_return;
  }

  void route(const std::string& from, proto::DataPacket packet) {
    packet.set_participant_identity(from);
    Sent sent{from, packet};
    std::unique_lock<std::mutex> lock(mutex_);
    // The rules are copied under the lock but called without it. The mutex is not recursive, so a
    // rule that asked the router for its record would otherwise deadlock, and a concurrent failIf
    // cannot replace a function while it runs.
    Rule fail = fail_;
    Rule drop = drop_;
    lock.unlock();
    if (fail && fail(sent)) throw ZentrelError(ZentrelErrorType::invalidState, "sendData failed");
    lock.lock();
    // Recorded before delivery is posted, so a callee's ack can never stand in the record ahead of
    // the request it answers. Tests that read the order of packets, or read the record as soon as
    // a call returns, depend on this.
    sent_.push_back(sent);
    lock.unlock();
    if (drop && drop(sent)) return;
    for (const std::string& to : packet.destination_identities()) {
      lock.lock();
      auto it = endpoints_.find(to);
      // An identity that never joined yields an empty pointer, so its packet goes nowhere while
      // the sender still sees a successful send. The tests use this for "ghost" and "observer".
      std::weak_ptr<RpcEndpoint> target = it == endpoints_.end() ? std::weak_ptr<RpcEndpoint>() : it->second;
      lock.unlock();
      // The packet is captured by value because delivery happens after route has returned. The
      // target is locked only when the delivery runs, so a waiting packet does not keep a released
      // endpoint alive.
      boost::asio::post(strand_, [target, packet] {
        if (auto endpoint = target.lock()) deliver(*endpoint, packet);
      });
    }
  }

  // The sender passed on is the identity that route stamped on the packet; the endpoint checks it
  // against the callee of the pending call before it accepts an ack or response.
  static void deliver(RpcEndpoint& endpoint, const proto::DataPacket& packet) {
    const std::string& sender = packet.participant_identity();
    switch (packet.value_case()) {
      case proto::DataPacket::kRpcRequest:
        endpoint.handleIncomingRpcRequest(sender, packet.rpc_request());
        break;
      case proto::DataPacket::kRpcAck:
        endpoint.acceptRpcAck(sender, packet.rpc_ack().request_id());
        break;
      case proto::DataPacket::kRpcResponse:
        endpoint.handleIncomingRpcResponse(sender, packet.rpc_response());
        break;
      default:
        break;
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<RpcEndpoint>> endpoints_;
  std::vector<Sent> sent_;
  Rule fail_;
  Rule drop_;
  // All deliveries share this one strand, so packets reach their targets one at a time in the
  // order they were posted, for example an ack before the response that follows it.
  Executor strand_ = Executors::makeStrand();
};

// Holds blocking handlers until the test opens it.
class Gate {
 public:
  void open() {
    // A second set_value on the same promise would throw. Tests open the gate themselves and the
    // fixture's destructor opens it again, so the repeat has to do nothing.
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // Any number of handlers can wait at once, and a wait that begins after the gate was opened
  // returns immediately.
  void wait() const { future_.wait(); }

 private:
  // Must be declared before the future, whose initializer takes its state from this promise.
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// Returns at once and leaves the coroutine running, so that a test can act while a call is
// pending. A failure stays in the future until get() rethrows it.
template <class T>
std::future<T> start(awaitable<T> body) {
  return boost::asio::co_spawn(Executors::makeStrand(), std::move(body), boost::asio::use_future);
}

// The RpcError a call ended with; a code of -1 when it returned, failed
// otherwise or did not end within `limit`.
RpcError rpcErrorOf(std::future<std::string>& call, std::chrono::seconds limit = 30s) {
  if (call.wait_for(limit) != std::future_status::ready) return RpcError(-1, "the call did not end");
  // get() empties the future, so a finished call can be judged only once. A call that returned
  // "pong" comes back as code -1 with the message "returned pong", which a failed comparison then
  // prints.
  try {
    return RpcError(-1, "returned " + call.get());
  } catch (const RpcError& e) {
    return e;
  } catch (const std::exception& e) {
    return RpcError(-1, std::string("other failure: ") + e.what());
  }
}

// Measured with the steady clock, so adjusting the system time cannot upset the checks on elapsed
// time.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// GoogleTest builds a new fixture for each test, so recorded packets, rules and registered methods
// do not carry over from one test to the next.
class RpcEndpointTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed. A handler still blocked on the gate, for
  // instance after a failed assertion, is released here instead of holding its thread for good.
  ~RpcEndpointTest() override { gate->open(); }

  // Checked right after a call ended: its entries go before it returns.
  void expectTablesEmpty(const std::shared_ptr<RpcEndpoint>& endpoint) {
    // Looks once and does not poll, so an entry that is removed only some time after the call has
    // ended counts as a failure.
    EXPECT_EQ(endpoint->stateManager().pendingAckCount(), 0u);
    EXPECT_EQ(endpoint->stateManager().pendingResponseCount(), 0u);
  }

  // Registers on bob a blocking method that waits for the gate, then
  // answers "pong".
  void registerGated(const std::string& method = "gated") {
    // The handler holds its own pointer to the gate, because it may still be waiting on it while
    // the fixture is being torn down.
    bob->registerRpcMethod(method, RpcHandler([gate = gate](const RpcInvocationData&) {
                             gate->wait();
                             return std::string("pong");
                           }));
  }

  // Waits until every call of `caller` has been acknowledged.
  void awaitAck(const std::shared_ptr<RpcEndpoint>& caller) {
    // An empty table also satisfies this when no call has started yet. Wait for the request to
    // appear in the router's record first, as the callers do with requestIds.
    EXPECT_TRUE(eventually([&] { return caller->stateManager().pendingAckCount() == 0; }));
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // The router has to be declared before alice and bob, whose initializers join it.
  std::shared_ptr<Router> router = Router::create();
  std::shared_ptr<RpcEndpoint> alice = router->join("alice");
  std::shared_ptr<RpcEndpoint> bob = router->join("bob");
};

// -- wire arithmetic ------------------------------------------------------------------------

TEST(RpcPacketsTest, AnnouncedTimeoutSubtractsTheAllowanceAndNeverWraps) {
  struct Case {
    double seconds;
    std::uint32_t ms;
  };
  // The allowance is two seconds: 7.5 s leaves 5.5 s, announced as 5500 ms. Results below zero
  // become 0 and results too large for 32 bits become the largest value. NaN needs care because
  // all ordered comparisons with it are false; it has to come out as 0.
  const Case cases[] = {
      {10.0, 8000},
      {7.5, 5500},
      {2.5, 500},
      {2.0, 0},
      {1.5, 0},  // below the allowance: 0, not a wrapped unsigned value
      {0.0, 0},
      {-5.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1.0e12, std::numeric_limits<std::uint32_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rpc::responseTimeoutMs(c.seconds), c.ms) << c.seconds << " s";
  }
  // The handler's limit is cut down to whole seconds, not rounded: 7500 ms gives 7.0 and 999 ms
  // gives 0.0.
  EXPECT_EQ(rpc::handlerResponseTimeout(7500), 7.0);
  EXPECT_EQ(rpc::handlerResponseTimeout(999), 0.0);
  EXPECT_EQ(rpc::handlerResponseTimeout(8000), 8.0);
}

TEST(RpcPacketsTest, BuiltInErrorsCarryTheirCodesAndMessages) {
  struct Case {
    BuiltIn error;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {BuiltIn::applicationError, 1500, "Application error in method handler"},
      {BuiltIn::connectionTimeout, 1501, "Connection timeout"},
      {BuiltIn::responseTimeout, 1502, "Response timeout"},
      {BuiltIn::recipientDisconnected, 1503, "Recipient disconnected"},
      {BuiltIn::responsePayloadTooLarge, 1504, "Response payload too large"},
      {BuiltIn::sendFailed, 1505, "Failed to send"},
      {BuiltIn::unsupportedMethod, 1400, "Method not supported at destination"},
      {BuiltIn::recipientNotFound, 1401, "Recipient not found"},
      {BuiltIn::requestPayloadTooLarge, 1402, "Request payload too large"},
      {BuiltIn::unsupportedServer, 1403, "RPC not supported by server"},
      {BuiltIn::unsupportedVersion, 1404, "Unsupported RPC version"},
  };
  for (const Case& c : cases) {
    const RpcError error = RpcError::builtIn(c.error);
    // Compares the whole value, so this also checks that an error built without data carries an
    // empty string there.
    EXPECT_EQ(error, RpcError(c.code, c.message, "")) << c.code;
    EXPECT_STREQ(error.what(), c.message);
    // Field by field over the wire, code as unsigned.
    EXPECT_EQ(rpc::fromProto(rpc::toProto(RpcError::builtIn(c.error, "d"))), RpcError(c.code, c.message, "d"));
  }
  // Equality includes the data field, so the comparisons with a complete RpcError in the tests
  // below check that field as well.
  EXPECT_NE(RpcError(2000, "x", "a"), RpcError(2000, "x", "b"));
}

// Plays a callee whose ack and response arrive while the request is still
// being sent.
awaitable<void> answerAtOnce(std::shared_ptr<std::weak_ptr<RpcEndpoint>> self, proto::DataPacket packet) {
  std::shared_ptr<RpcEndpoint> endpoint = self->lock();
  const proto::RpcRequest& request = packet.rpc_request();
  // Both calls happen inside the send, before performRpc has regained control. They find something
  // to complete only if the pending entries were made before the send began.
  endpoint->acceptRpcAck("bob", request.id());
  proto::RpcResponse response;
  response.set_request_id(request.id());
  response.set_payload("answer to " + request.payload());
  endpoint->handleIncomingRpcResponse("bob", response);
  co_return;
}

TEST(RpcEndpointOrderTest, AnAnswerArrivingBeforeTheSendCompletesIsNotLost) {
  // The send function must exist before the endpoint does, so it gets a slot that is filled in
  // afterwards and before the first call. The slot is weak because the endpoint keeps the send
  // function, and a strong pointer would make the two own each other.
  auto self = std::make_shared<std::weak_ptr<RpcEndpoint>>();
  auto send = [self](proto::DataPacket packet) { return answerAtOnce(self, std::move(packet)); };
  std::shared_ptr<RpcEndpoint> endpoint = RpcEndpoint::create(send);
  *self = endpoint;
  LogCapture logs;
  EXPECT_EQ(runBlocking(endpoint->performRpc("bob", "m", "ping", 10)), "answer to ping");
  // Had the entries been made after the send, the response would have been logged as unexpected
  // and the call would have run into its time-out.
  EXPECT_FALSE(logs.contains("unexpected RPC request"));
}

// -- calls from end to end through the router --------------------------------------------------

TEST_F(RpcEndpointTest, OutcomesOfCallsReachTheCallerAsTheCalleeDecided) {
  bob->registerRpcMethod("echo", RpcHandler([](const RpcInvocationData& d) { return d.payload; }));
  bob->registerRpcMethod("asyncEcho", AsyncRpcHandler([](RpcInvocationData d) -> awaitable<std::string> {
                           // The short sleep makes the handler suspend, so its result, or its
                           // exception in the failing variants, comes out of a resumed coroutine
                           // and not out of the first run.
                           co_await sleepFor(1ms);
                           co_return d.payload;
                         }));
  bob->registerRpcMethod("empty", RpcHandler([](const RpcInvocationData&) { return std::string(); }));
  bob->registerRpcMethod("throws", RpcHandler([](const RpcInvocationData&) -> std::string {
                           throw std::runtime_error("boom");
                         }));
  bob->registerRpcMethod("asyncThrows", AsyncRpcHandler([](RpcInvocationData) -> awaitable<std::string> {
                           co_await sleepFor(1ms);
                           throw ZentrelError(ZentrelErrorType::unknown);
                         }));
  bob->registerRpcMethod("rpcError", RpcHandler([](const RpcInvocationData&) -> std::string {
                           throw RpcError(2000, "x");
                         }));
  bob->registerRpcMethod("asyncRpcError", AsyncRpcHandler([](RpcInvocationData) -> awaitable<std::string> {
                           co_await sleepFor(1ms);
                           throw RpcError(2001, "y", "details");
                         }));
  // The limit is 15 * 1024 = 15360 bytes. This response sits exactly on it and must pass; the next
  // one is a single byte longer and must be refused.
  bob->registerRpcMethod("big15360", RpcHandler([](const RpcInvocationData&) { return std::string(15360, 'x'); }));
  bob->registerRpcMethod("big15361", RpcHandler([](const RpcInvocationData&) { return std::string(15361, 'x'); }));
  bob->registerRpcMethod("asyncBig", AsyncRpcHandler([](RpcInvocationData) -> awaitable<std::string> {
                           co_return std::string(15361, 'x');
                         }));

  struct Case {
    const char* method;
    std::string payload;
    std::optional<std::string> response;  // else the error
    RpcError error{0, ""};
    const char* calleeLog = nullptr;
  };
  const std::string uncaught = ". Returning APPLICATION_ERROR instead.";
  const Case cases[] = {
      {"echo", "hello", "hello"},
      {"asyncEcho", "hi there", "hi there"},
      {"empty", "x", ""},
      {"nope", "x", std::nullopt, RpcError(1400, "Method not supported at destination")},
      {"throws", "x", std::nullopt, RpcError(1500, "Application error in method handler"),
       "[Rpc] Uncaught error returned by RPC handler for throws. Returning APPLICATION_ERROR instead."},
      {"asyncThrows", "x", std::nullopt, RpcError(1500, "Application error in method handler"),
       "[Rpc] Uncaught error returned by RPC handler for asyncThrows. Returning APPLICATION_ERROR instead."},
      {"rpcError", "x", std::nullopt, RpcError(2000, "x", "")},
      {"asyncRpcError", "x", std::nullopt, RpcError(2001, "y", "details")},
      {"big15360", "x", std::string(15360, 'x')},
      {"big15361", "x", std::nullopt, RpcError(1504, "Response payload too large"),
       "[Rpc] Response payload too large for big15361"},
      {"asyncBig", "x", std::nullopt, RpcError(1504, "Response payload too large"),
       "[Rpc] Response payload too large for asyncBig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A new capture for each case empties the buffer, so a line logged for an earlier case cannot
    // satisfy the check of a later one.
    LogCapture logs;
    auto call = start(alice->performRpc("bob", c.method, c.payload, 10));
    if (c.response) {
      ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(call.get(), *c.response);
    } else {
      EXPECT_EQ(rpcErrorOf(call), c.error);
    }
    // Checked without polling, so the callee has to write its log line before its answer can end
    // the call.
    if (c.calleeLog) EXPECT_TRUE(logs.contains(c.calleeLog));
    expectTablesEmpty(alice);
  }
}

TEST_F(RpcEndpointTest, RequestCarriesTheCallAndTheHandlerSeesItOnItsOwnThreads) {
  std::mutex mutex;
  std::optional<RpcInvocationData> seen;
  // Both flags start at the opposite of what is expected, so the checks at the end cannot pass
  // unless the handler has set them.
  bool onHandlerPool = false;
  bool onSharedPool = true;
  bob->registerRpcMethod("record", RpcHandler([&](const RpcInvocationData& d) {
                           std::lock_guard<std::mutex> lock(mutex);
                           seen = d;
                           onHandlerPool = RpcHandlerPool::pool().get_executor().running_in_this_thread();
                           onSharedPool = Executors::pool().get_executor().running_in_this_thread();
                           return std::string("ok");
                         }));

  EXPECT_EQ(runBlocking(alice->performRpc("bob", "record", "question", 10)), "ok");

  const auto aliceSent = router->sentBy("alice");
  ASSERT_EQ(aliceSent.size(), 1u);
  const proto::DataPacket& packet = aliceSent[0].packet;
  EXPECT_EQ(packet.kind(), proto::DataPacket::RELIABLE);
  ASSERT_EQ(packet.destination_identities_size(), 1);
  EXPECT_EQ(packet.destination_identities(0), "bob");
  const proto::RpcRequest& request = packet.rpc_request();
  // The id is an upper-case version 4 UUID: the third group begins with the version digit 4 and
  // the fourth with 8, 9, A or B for the variant.
  EXPECT_TRUE(std::regex_match(request.id(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << request.id();
  EXPECT_EQ(request.method(), "record");
  EXPECT_EQ(request.payload(), "question");
  // The caller's 10 s less the two-second allowance. The handler sees the same value as 8.0
  // seconds further down.
  EXPECT_EQ(request.response_timeout_ms(), 8000u);
  EXPECT_EQ(request.version(), 1u);

  // The callee acknowledges first, then answers, both to the caller only.
  const auto bobSent = router->sentBy("bob");
  // No waiting is needed: the call has returned, so bob's response was delivered, and the router
  // records each packet before it delivers it.
  ASSERT_EQ(bobSent.size(), 2u);
  EXPECT_EQ(bobSent[0].packet.rpc_ack().request_id(), request.id());
  EXPECT_EQ(bobSent[1].packet.rpc_response().request_id(), request.id());
  for (const auto& s : bobSent) {
    EXPECT_EQ(s.packet.kind(), proto::DataPacket::RELIABLE);
    ASSERT_EQ(s.packet.destination_identities_size(), 1);
    EXPECT_EQ(s.packet.destination_identities(0), "alice");
  }

  // The handler wrote these variables on another thread, so they are read under the same mutex.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (RpcInvocationData{request.id(), "alice", "question", 8.0}));
  EXPECT_TRUE(onHandlerPool);
  EXPECT_FALSE(onSharedPool);
}

TEST_F(RpcEndpointTest, ATimeoutBelowTheAllowanceAnnouncesZero) {
  std::atomic<double> seenTimeout{-1};
  bob->registerRpcMethod("record", RpcHandler([&](const RpcInvocationData& d) {
                           seenTimeout = d.responseTimeout;
                           return std::string("ok");
                         }));
  // 1.5 s is less than the allowance, so 0 is announced. That must not stop the callee from
  // running the handler, nor the caller from accepting an answer that comes within its own 1.5 s.
  EXPECT_EQ(runBlocking(alice->performRpc("bob", "record", "", 1.5)), "ok");
  EXPECT_EQ(router->sentBy("alice").at(0).packet.rpc_request().response_timeout_ms(), 0u);
  EXPECT_EQ(seenTimeout.load(), 0.0);
}

TEST_F(RpcEndpointTest, HandlerTimeoutIsTheAnnouncedOneInWholeSeconds) {
  std::mutex mutex;
  std::vector<double> seen;
  bob->registerRpcMethod("record", RpcHandler([&](const RpcInvocationData& d) {
                           std::lock_guard<std::mutex> lock(mutex);
                           seen.push_back(d.responseTimeout);
                           return std::string();
                         }));
  const std::uint32_t announced[] = {7500, 999, 8000};
  for (std::size_t i = 0; i < std::size(announced); ++i) {
    const std::uint32_t ms = announced[i];
    proto::RpcRequest request;
    request.set_id("R" + std::to_string(ms));
    request.set_method("record");
    request.set_response_timeout_ms(ms);
    request.set_version(1);
    // Handing the request straight to bob lets the test announce an exact number of milliseconds
    // without the caller's arithmetic. "observer" never joined, so bob's ack and response are
    // recorded but reach nobody.
    bob->handleIncomingRpcRequest("observer", request);
    // One at a time, so the order of `seen` is the order of the requests.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return seen.size() == i + 1;
    }));
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<double>{7.0, 0.0, 8.0}));
}

TEST_F(RpcEndpointTest, RequestPayloadIsLimitedInUtf8BytesBeforeAnythingIsSent) {
  bob->registerRpcMethod("size", RpcHandler([](const RpcInvocationData& d) { return std::to_string(d.payload.size()); }));
  std::string twoByte, threeByte, fourByte;
  for (int i = 0; i < 2560; ++i) twoByte += "\xC3\xA9";         // é
  for (int i = 0; i < 1280; ++i) threeByte += "\xE2\x82\xAC";   // €
  for (int i = 0; i < 1600; ++i) fourByte += "\xF0\x9F\x98\x80";  // 😀
  const std::string atLimit = twoByte + threeByte + fourByte;  // 5120 + 3840 + 6400 bytes, 5440 characters
  ASSERT_EQ(atLimit.size(), 15360u);

  // The handler reports the size it received, which shows that a payload exactly at the limit
  // arrives whole.
  EXPECT_EQ(runBlocking(alice->performRpc("bob", "size", atLimit, 10)), "15360");
  ASSERT_EQ(router->sentBy("alice").size(), 1u);

  // One more ASCII letter makes 15361 bytes but only 5441 characters, so a limit counted in
  // characters would let this payload through.
  auto tooLarge = start(alice->performRpc("bob", "size", atLimit + "a", 10));
  EXPECT_EQ(rpcErrorOf(tooLarge), RpcError(1402, "Request payload too large"));
  EXPECT_EQ(router->sentBy("alice").size(), 1u) << "nothing more was sent";
  expectTablesEmpty(alice);
}

TEST_F(RpcEndpointTest, UnsupportedVersionIsAcknowledgedThenRefused) {
  bob->registerRpcMethod("echo", RpcHandler([](const RpcInvocationData& d) { return d.payload; }));
  proto::RpcRequest request;
  request.set_id("R1");
  request.set_method("echo");
  request.set_payload("x");
  request.set_response_timeout_ms(8000);
  // The method is registered and the payload is small, so the version is the only reason left for
  // a refusal.
  request.set_version(2);
  bob->handleIncomingRpcRequest("observer", request);

  // Packets are sent asynchronously after the handler call has returned, so the test waits for
  // both before it looks at their order.
  ASSERT_TRUE(eventually([&] { return router->sentBy("bob").size() == 2; }));
  const auto sent = router->sentBy("bob");
  EXPECT_EQ(sent[0].packet.rpc_ack().request_id(), "R1");
  EXPECT_EQ(sent[0].packet.destination_identities(0), "observer");
  const proto::RpcResponse& response = sent[1].packet.rpc_response();
  EXPECT_EQ(response.request_id(), "R1");
  ASSERT_TRUE(response.has_error());
  EXPECT_EQ(rpc::fromProto(response.error()), RpcError(1404, "Unsupported RPC version"));
}

// -- time-outs --------------------------------------------------------------------------------

TEST_F(RpcEndpointTest, WithoutAnAckFromTheCalleeTheCallEndsAfterTheAllowance) {
  // "ghost" is not in the room: its request goes nowhere. In the second
  // case someone else acknowledges it, which must not count.
  const bool forgeAck[] = {false, true};
  // The router's record keeps the request of the first round. The second round therefore waits for
  // two requests and takes the last id, which belongs to the call just made.
  std::size_t calls = 0;
  for (bool forge : forgeAck) {
    ++calls;
    SCOPED_TRACE(forge ? "ack from another identity" : "no ack");
    LogCapture logs;
    const auto begin = std::chrono::steady_clock::now();
    auto call = start(alice->performRpc("ghost", "anything", "x", 10));
    if (forge) {
      const std::string id = router->requestIds("alice", "ghost", calls).back();
      // Called directly, since no such identity has joined the router. The call returns only after
      // the ack has been judged, so the log line can be checked at once.
      alice->acceptRpcAck("mallory", id);
      EXPECT_TRUE(logs.contains("[Rpc] Ignoring ack for RPC request " + id + " from mallory"));
    }
    EXPECT_EQ(rpcErrorOf(call), RpcError(1501, "Connection timeout"));
    const double elapsed = secondsSince(begin);
    // The lower bound shows that the wait for an ack was not cut short, and the upper one that the
    // call did not wait for its full 10 s.
    EXPECT_GE(elapsed, 2.0);
    EXPECT_LT(elapsed, 8.0) << "ended by the ack watchdog, long before the 10 s time-out";
    expectTablesEmpty(alice);
  }
}

TEST_F(RpcEndpointTest, AnAckedCallWithoutResponseEndsAtItsTimeout) {
  const auto begin = std::chrono::steady_clock::now();
  // The 3 s lie above the 2 s allowed for an ack. Ending no earlier than 3 s therefore proves that
  // the ack was accepted and that only the overall time-out ended the call.
  auto call = start(alice->performRpc("ghost", "anything", "x", 3));
  alice->acceptRpcAck("ghost", router->requestIds("alice", "ghost").back());
  EXPECT_EQ(rpcErrorOf(call), RpcError(1501, "Connection timeout"));
  EXPECT_GE(secondsSince(begin), 3.0) << "the ack stopped the 2 s watchdog";
  expectTablesEmpty(alice);
}

TEST_F(RpcEndpointTest, ResponseTimeoutEndsTheCallAndALateResponseIsUnexpected) {
  registerGated();
  // bob acknowledges before the handler blocks, so this call ends by its own 2.5 s time-out and
  // not for lack of an ack.
  auto call = start(alice->performRpc("bob", "gated", "x", 2.5));
  const std::string id = router->requestIds("alice", "bob").back();
  EXPECT_EQ(rpcErrorOf(call), RpcError(1501, "Connection timeout"));
  expectTablesEmpty(alice);

  // The gate stays shut until the call has ended, which is what makes bob's answer late. The id
  // has no pending entry by then, so the answer can only be logged.
  LogCapture logs;
  gate->open();
  EXPECT_TRUE(eventually([&] {
    return logs.contains("[Rpc] Response received for unexpected RPC request, id = " + id);
  }));
}

// -- who may answer, and calls that end early ----------------------------------------------------------

TEST_F(RpcEndpointTest, ResponseFromAnotherIdentityIsIgnored) {
  registerGated();
  auto call = start(alice->performRpc("bob", "gated", "x", 30));
  const std::string id = router->requestIds("alice", "bob").back();
  // With the ack already in, only the response entry is left, and the forged message below is
  // tested against exactly that.
  awaitAck(alice);

  LogCapture logs;
  proto::RpcResponse forged;
  forged.set_request_id(id);
  forged.set_payload("forged");
  alice->handleIncomingRpcResponse("mallory", forged);
  EXPECT_TRUE(logs.contains("[Rpc] Ignoring response for RPC request " + id + " from mallory"));
  // The forged response must not use up the entry; otherwise bob's real answer would find nothing
  // to complete.
  EXPECT_EQ(alice->stateManager().pendingResponseCount(), 1u);

  gate->open();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(call.get(), "pong");
  expectTablesEmpty(alice);
}

TEST_F(RpcEndpointTest, ResponseForAnUnknownIdIsLoggedAndIgnored) {
  LogCapture logs;
  proto::RpcResponse response;
  response.set_request_id("NOT-PENDING");
  response.set_payload("x");
  alice->handleIncomingRpcResponse("bob", response);
  alice->acceptRpcAck("bob", "NOT-PENDING");  // silently
  EXPECT_TRUE(logs.contains("[Rpc] Response received for unexpected RPC request, id = NOT-PENDING"));
  int mentions = 0;
  // The comparison yields a bool that adds 1 for each line naming the id, so a log line written
  // for the ack would raise the count to 2.
  for (const auto& line : logs.lines()) mentions += line.find("NOT-PENDING") != std::string::npos;
  EXPECT_EQ(mentions, 1) << "an ack for an id that is not pending is dropped silently";
}

TEST_F(RpcEndpointTest, CalleeLeavingOrRoomDisconnectingEndsPendingCallsPromptly) {
  auto carol = router->join("carol");
  registerGated();
  carol->registerRpcMethod("gated", RpcHandler([gate = gate](const RpcInvocationData&) {
                             gate->wait();
                             return std::string("pong");
                           }));
  // With time-outs of 60 s, a call that ends within the 5 s granted below can only have been ended
  // by the disconnect.
  auto toBob = start(alice->performRpc("bob", "gated", "x", 60));
  auto toCarol = start(alice->performRpc("carol", "gated", "x", 60));
  // Called only to wait. Until both requests are recorded the ack table may be empty because
  // nothing has started, and awaitAck would return too early.
  router->requestIds("alice", "bob");
  router->requestIds("alice", "carol");
  awaitAck(alice);

  alice->participantDidDisconnect("bob");
  EXPECT_EQ(rpcErrorOf(toBob, 5s), RpcError(1503, "Recipient disconnected"));
  // A zero wait only asks for the state, and time-out means the call is still running.
  EXPECT_EQ(toCarol.wait_for(0s), std::future_status::timeout) << "a call to someone else goes on";
  EXPECT_EQ(alice->stateManager().pendingResponseCount(), 1u);

  alice->roomDidDisconnect();
  EXPECT_EQ(rpcErrorOf(toCarol, 5s), RpcError(1503, "Recipient disconnected"));
  expectTablesEmpty(alice);
}

TEST_F(RpcEndpointTest, DestroyingTheCallerEndsItsPendingCalls) {
  registerGated();
  auto call = start(alice->performRpc("bob", "gated", "x", 60));
  // The request has to be out before the endpoint goes, or there would be no pending call to end.
  // The router holds alice only weakly, so the reset below gives up the owning pointer of the
  // fixture.
  router->requestIds("alice", "bob");
  alice.reset();
  EXPECT_EQ(rpcErrorOf(call, 5s), RpcError(1503, "Recipient disconnected"));
}

TEST_F(RpcEndpointTest, DestroyingTheCalleeCancelsTheHandlersItRuns) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  bob->registerRpcMethod("slow", AsyncRpcHandler([&](RpcInvocationData) -> awaitable<std::string> {
                           started = true;
                           try {
                             co_await sleepFor(60s);
                           } catch (const ZentrelError& e) {
                             // Cancellation surfaces as an exception from the suspended sleep. The
                             // handler notes it and rethrows, so that it ends as cancelled and not
                             // with a result.
                             if (e.type() == ZentrelErrorType::cancelled) cancelled = true;
                             throw;
                           }
                           co_return "late";
                         }));
  auto call = start(alice->performRpc("bob", "slow", "x", 60));
  // Without this wait bob could be released before the handler has begun, and there would be
  // nothing to cancel.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  bob.reset();
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  // The call is acked and nobody answers any more; leaving ends it.
  alice->participantDidDisconnect("bob");
  EXPECT_EQ(rpcErrorOf(call, 5s), RpcError(1503, "Recipient disconnected"));
  // A cancelled handler must not be reported to the caller as an application error; apart from the
  // ack, nothing goes out.
  for (const auto& s : router->sentBy("bob")) EXPECT_FALSE(s.packet.has_rpc_response());
}

TEST_F(RpcEndpointTest, CancellingTheCallerRemovesItsPendingEntries) {
  // Nobody acknowledges this call, but it would take two seconds for that to end it. The cancel
  // follows as soon as the request is recorded, so the expected error is the cancellation and not
  // a connection time-out.
  Task<std::string> task = spawnTask(alice->performRpc("ghost", "anything", "x", 60));
  router->requestIds("alice", "ghost");
  task.cancel();
  try {
    runBlocking(task.value());
    ADD_FAILURE() << "the call returned";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::cancelled);
  }
  expectTablesEmpty(alice);
}

// -- failures to send --------------------------------------------------------------------------

TEST_F(RpcEndpointTest, CallerSendFailureIsThrownAndLeavesNothingPending) {
  // Only alice's packets fail. No method needs to be registered on bob, because the request never
  // reaches him.
  router->failIf([](const Router::Sent& s) { return s.from == "alice"; });
  try {
    runBlocking(alice->performRpc("bob", "echo", "x", 10));
    ADD_FAILURE() << "the call returned";
  } catch (const ZentrelError& e) {
    // The caller gets the error of the send itself, not an RpcError that stands for it.
    EXPECT_EQ(e.type(), ZentrelErrorType::invalidState);
    EXPECT_EQ(e.message(), "sendData failed");
  }
  expectTablesEmpty(alice);
}

TEST_F(RpcEndpointTest, CalleeSendFailuresAreLogged) {
  bob->registerRpcMethod("echo", RpcHandler([](const RpcInvocationData& d) { return d.payload; }));
  struct Case {
    const char* name;
    const char* method;
    proto::DataPacket::ValueCase failing;
    const char* log;
    bool responseSent;
  };
  // The third case calls a method that is not registered, because refusals log a failed send with
  // a text of their own, distinct from that of a handler's result.
  const Case cases[] = {
      {"ack", "echo", proto::DataPacket::kRpcAck, "[Rpc] Failed to publish RPC ack for ", true},
      {"response", "echo", proto::DataPacket::kRpcResponse, "[Rpc] Failed to publish RPC response for ", false},
      {"error response", "nope", proto::DataPacket::kRpcResponse, "[Rpc] Failed to publish RPC error response for ",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Replaces the rule of the previous case, so only one kind of packet fails at a time.
    router->failIf([failing = c.failing](const Router::Sent& s) { return s.packet.value_case() == failing; });
    // A separate id for each case ties the log line and the response to the case that caused them.
    const std::string id = "R" + std::to_string(++n);
    proto::RpcRequest request;
    request.set_id(id);
    request.set_method(c.method);
    request.set_version(1);
    bob->handleIncomingRpcRequest("observer", request);
    EXPECT_TRUE(eventually([&] { return logs.contains(c.log + id); }));
    // A failed response is logged after its send; a failed ack before the
    // response goes out, so that one is awaited.
    auto responded = [&] {
      for (const auto& s : router->sentBy("bob")) {
        if (s.packet.has_rpc_response() && s.packet.rpc_response().request_id() == id) return true;
      }
      return false;
    };
    if (c.responseSent) {
      EXPECT_TRUE(eventually(responded)) << "handling goes on after a failed ack";
    } else {
      // A packet whose send fails is not recorded. The failure has already been logged at this
      // point, so a single look is enough.
      EXPECT_FALSE(responded());
    }
  }
}

// -- registration -------------------------------------------------------------------------------

TEST_F(RpcEndpointTest, RegistrationIsOneHandlerPerMethod) {
  bob->registerRpcMethod("echo", RpcHandler([](const RpcInvocationData& d) { return d.payload; }));
  EXPECT_TRUE(bob->isRpcMethodRegistered("echo"));
  try {
    // The second handler is of the other kind, which shows that blocking and suspending handlers
    // share one set of names.
    bob->registerRpcMethod("echo", AsyncRpcHandler([](RpcInvocationData) -> awaitable<std::string> {
                             co_return "second";
                           }));
    ADD_FAILURE() << "registered twice";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::invalidState);
    EXPECT_EQ(e.message(), "RPC method 'echo' already registered");
  }
  // An answer of "second" here would mean that the refused registration had replaced the handler
  // all the same.
  EXPECT_EQ(runBlocking(alice->performRpc("bob", "echo", "first", 10)), "first");

  LogCapture logs;
  bob->unregisterRpcMethod("echo");
  EXPECT_FALSE(bob->isRpcMethodRegistered("echo"));
  EXPECT_FALSE(logs.contains("No handler registered"));
  // Removing a method that is not there only writes a log line and does not throw.
  bob->unregisterRpcMethod("echo");
  EXPECT_TRUE(logs.contains("No handler registered for RPC method 'echo'"));

  auto call = start(alice->performRpc("bob", "echo", "x", 10));
  EXPECT_EQ(rpcErrorOf(call), RpcError(1400, "Method not supported at destination"));
}

// -- concurrency ---------------------------------------------------------------------------------

TEST_F(RpcEndpointTest, SeveralRequestsAreHandledAtOnce) {
  // Each handler returns only once all of them have started: handled one
  // at a time, none would.
  constexpr int calls = 3;
  std::mutex mutex;
  std::condition_variable arrived;
  int blockingStarted = 0;
  // Each blocked call holds a thread, so this variant passes only if the pool that runs blocking
  // handlers has at least three of them.
  bob->registerRpcMethod("meet", RpcHandler([&](const RpcInvocationData&) {
                           std::unique_lock<std::mutex> lock(mutex);
                           ++blockingStarted;
                           arrived.notify_all();
                           // The 20 s are shorter than the call's 30 s, so handlers that never
                           // meet answer "alone", which says more than a time-out would. The
                           // predicate also covers the last arrival, which finds the count
                           // complete and does not wait.
                           const bool met = arrived.wait_for(lock, 20s, [&] { return blockingStarted == calls; });
                           return std::string(met ? "met" : "alone");
                         }));
  auto asyncStarted = std::make_shared<std::atomic<int>>(0);
  bob->registerRpcMethod("asyncMeet", AsyncRpcHandler([asyncStarted](RpcInvocationData) -> awaitable<std::string> {
                           ++*asyncStarted;
                           // At most 4000 pauses of 5 ms, about 20 s, the same bound as in the
                           // blocking variant. Suspending between looks leaves the thread free for
                           // the other calls.
                           for (int i = 0; i < 4000 && *asyncStarted < calls; ++i) co_await sleepFor(5ms);
                           co_return *asyncStarted >= calls ? "met" : "alone";
                         }));
  for (const char* method : {"meet", "asyncMeet"}) {
    SCOPED_TRACE(method);
    std::vector<std::future<std::string>> pending;
    for (int i = 0; i < calls; ++i) pending.push_back(start(alice->performRpc("bob", method, "x", 30)));
    for (auto& call : pending) {
      ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(call.get(), "met");
    }
  }
  expectTablesEmpty(alice);
}

// -- bounds on incoming requests ----------------------------------------------------------------

TEST_F(RpcEndpointTest, AFloodingCallerIsToldTheCalleeIsBusyWhileOthersAreStillAnswered) {
  // Keep this within maxRefusalsPerCaller. Requests beyond that bound can be dropped without an
  // answer, and the number of busy refusals would then not reach the value awaited below.
  constexpr int extra = 12;
  constexpr int flood = static_cast<int>(RpcEndpoint::maxRequestsPerCaller) + extra;
  // A suspending handler, so that every admitted request can run at once:
  // whatever bounds them is the endpoint, not a thread pool.
  auto release = std::make_shared<AsyncCompleter<Void>>("release", std::nullopt);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto mostRunning = std::make_shared<std::atomic<int>>(0);
  bob->registerRpcMethod("slow", AsyncRpcHandler([=](RpcInvocationData) -> awaitable<std::string> {
                           const int now = ++*running;
                           int seen = mostRunning->load();
                           // Raises the recorded maximum without a lock. When the exchange fails,
                           // `seen` is reloaded: with now = 5 and seen = 3, if another thread
                           // stores 7 first, `seen` becomes 7 and the loop ends without
                           // overwriting the larger value.
                           while (now > seen && !mostRunning->compare_exchange_weak(seen, now)) {
                           }
                           co_await release->wait();
                           --*running;
                           co_return "done";
                         }));
  bob->registerRpcMethod("quick", RpcHandler([](const RpcInvocationData&) { return std::string("ok"); }));
  std::shared_ptr<RpcEndpoint> carol = router->join("carol");

  LogCapture logs;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < flood; ++i) calls.push_back(start(alice->performRpc("bob", "slow", "x", 30)));

  // The refused calls end while the admitted ones still run: ack, then the
  // busy error, with no time-out in between.
  ASSERT_TRUE(eventually([&] { return bob->requestCounters().busyRefusals == static_cast<std::uint64_t>(extra); }));
  // Being admitted does not mean that the handler has started yet, so this is awaited separately
  // from the refusals.
  ASSERT_TRUE(eventually([&] { return running->load() == static_cast<int>(RpcEndpoint::maxRequestsPerCaller); }));
  auto ended = [&] {
    return std::count_if(calls.begin(), calls.end(),
                         [](auto& call) { return call.wait_for(0s) == std::future_status::ready; });
  };
  ASSERT_TRUE(eventually([&] { return ended() == extra; }));
  const RpcError busy(1500, "Callee is busy");
  int refused = 0;
  std::vector<std::future<std::string>*> admitted;
  // The calls start concurrently, so which of them get in depends on the order of arrival. They
  // are sorted by whether they have ended, not by their index.
  for (auto& call : calls) {
    if (call.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(rpcErrorOf(call), busy);
      ++refused;
    } else {
      // The pointers stay valid because `calls` does not grow any more.
      admitted.push_back(&call);
    }
  }
  EXPECT_EQ(refused, extra);
  EXPECT_EQ(bob->admittedRequests("alice"), RpcEndpoint::maxRequestsPerCaller);
  EXPECT_TRUE(logs.contains("Callee is busy: refusing a request for slow from alice"));

  // Another caller is not held up by alice's flood.
  auto other = start(carol->performRpc("bob", "quick", "x", 30));
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(other.get(), "ok");

  // On the wire a refusal is an ordinary ack followed by an error response.
  std::unordered_map<std::string, int> acked;
  int busyResponses = 0;
  for (const Router::Sent& sent : router->sentBy("bob")) {
    if (sent.packet.has_rpc_ack()) ++acked[sent.packet.rpc_ack().request_id()];
    // Skips acks as well as carol's successful answer, so that only refusals are examined.
    if (!sent.packet.has_rpc_response() || !sent.packet.rpc_response().has_error()) continue;
    const proto::RpcError& error = sent.packet.rpc_response().error();
    EXPECT_EQ(error.code(), 1500u);
    EXPECT_EQ(error.message(), "Callee is busy");
    // Packets are visited in the order they were recorded, so the count is 1 only if a single ack
    // came before this error. A missing id reads as 0.
    EXPECT_EQ(acked[sent.packet.rpc_response().request_id()], 1) << "no ack before the error";
    EXPECT_EQ(sent.packet.destination_identities(0), "alice");
    ++busyResponses;
  }
  EXPECT_EQ(busyResponses, extra);

  release->resume(Void{});
  for (auto* call : admitted) {
    ASSERT_EQ(call->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(call->get(), "done");
  }
  // All admitted handlers have finished, so this is the final maximum: the limit was reached and
  // never exceeded.
  EXPECT_EQ(mostRunning->load(), static_cast<int>(RpcEndpoint::maxRequestsPerCaller));
  const auto counters = bob->requestCounters();
  EXPECT_EQ(counters.highWaterPerCaller, RpcEndpoint::maxRequestsPerCaller);
  EXPECT_EQ(counters.droppedRequests, 0u);
  // The slots come back once answered.
  ASSERT_TRUE(eventually([&] { return bob->admittedRequests("alice") == 0; }));
  auto again = start(alice->performRpc("bob", "slow", "x", 30));
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(again.get(), "done");
}

// Arrival order sorts alice's requests into three groups: the first maxRequestsPerCaller are
// admitted, the next maxRefusalsPerCaller are refused as busy, and the last five are dropped. The
// single request from dave shows that the bounds apply to each caller separately.
TEST(RpcEndpointBoundTest, BusyAnswersAreBoundedTooAndRequestsBeyondThemAreDropped) {
  // A send path that holds every packet until released: nothing an
  // incoming request starts can finish, as with a caller that floods but
  // never reads.
  auto release = std::make_shared<AsyncCompleter<Void>>("release", std::nullopt);
  auto sentMutex = std::make_shared<std::mutex>();
  auto sent = std::make_shared<std::vector<proto::DataPacket>>();
  auto send = [=](proto::DataPacket packet) -> awaitable<void> {
    co_await release->wait();
    std::lock_guard<std::mutex> lock(*sentMutex);
    sent->push_back(std::move(packet));
  };
  std::shared_ptr<RpcEndpoint> endpoint = RpcEndpoint::create(send);
  auto request = [](int n) {
    proto::RpcRequest r;
    r.set_id("req-" + std::to_string(n));
    r.set_method("nothing");
    r.set_version(rpc::version);
    return r;
  };

  constexpr std::size_t dropped = 5;
  const std::size_t total = RpcEndpoint::maxRequestsPerCaller + RpcEndpoint::maxRefusalsPerCaller + dropped;
  LogCapture logs;
  // All requests come from this one thread, so the number in an id is also its place in the order
  // of arrival. The checks at the end rely on that to tell the groups apart.
  for (std::size_t i = 0; i < total; ++i) endpoint->handleIncomingRpcRequest("alice", request(static_cast<int>(i)));
  endpoint->handleIncomingRpcRequest("dave", request(-1));

  RpcEndpoint::RequestCounters expected;
  expected.busyRefusals = RpcEndpoint::maxRefusalsPerCaller;
  expected.droppedRequests = dropped;
  expected.highWaterPerCaller = RpcEndpoint::maxRequestsPerCaller;
  // No polling here: the endpoint has to decide whether to admit, refuse or drop within the call
  // itself. The high-water mark is per caller, so the request from dave does not add to it.
  EXPECT_EQ(endpoint->requestCounters(), expected);
  EXPECT_EQ(endpoint->admittedRequests("alice"), RpcEndpoint::maxRequestsPerCaller);
  EXPECT_EQ(endpoint->admittedRequests("dave"), 1u);
  std::size_t dropLines = 0;
  for (const std::string& line : logs.lines()) dropLines += line.find("unanswered") != std::string::npos;
  // Drops are logged, but not one line for each: five drops must give between one and four lines,
  // so that a flood does not fill the log too.
  EXPECT_GE(dropLines, 1u);
  EXPECT_LT(dropLines, dropped);

  release->resume(Void{});
  // An ack and an answer for each request that was not dropped.
  const std::size_t answered = total - dropped + 1;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(*sentMutex);
    return sent->size() == 2 * answered;
  }));
  ASSERT_TRUE(eventually([&] {
    return endpoint->admittedRequests("alice") == 0 && endpoint->admittedRequests("dave") == 0;
  }));
  // Admitted requests got their own answer (no such method), refusals the
  // busy error, dropped ones nothing at all.
  std::unordered_map<std::string, std::vector<std::string>> byId;
  {
    std::lock_guard<std::mutex> lock(*sentMutex);
    for (const proto::DataPacket& p : *sent) {
      if (p.has_rpc_ack()) byId[p.rpc_ack().request_id()].push_back("ack");
      if (p.has_rpc_response()) {
        // Should a response carry no error, protobuf returns default values and the text becomes
        // "0 ", which matches neither of the expected answers.
        byId[p.rpc_response().request_id()].push_back(std::to_string(p.rpc_response().error().code()) + " " +
                                                      p.rpc_response().error().message());
      }
    }
  }
  const std::vector<std::string> unsupported{"ack", "1400 Method not supported at destination"};
  const std::vector<std::string> refusedAnswer{"ack", "1500 Callee is busy"};
  for (std::size_t i = 0; i < total; ++i) {
    const std::string id = "req-" + std::to_string(i);
    SCOPED_TRACE(id);
    if (i < RpcEndpoint::maxRequestsPerCaller) {
      EXPECT_EQ(byId[id], unsupported);
    } else if (i < RpcEndpoint::maxRequestsPerCaller + RpcEndpoint::maxRefusalsPerCaller) {
      EXPECT_EQ(byId[id], refusedAnswer);
    } else {
      // Looking up an id that was never seen creates an empty list, which is exactly what a
      // dropped request should show.
      EXPECT_TRUE(byId[id].empty());
    }
  }
  // The number -1 gives this id. It was admitted although alice had already used up both of her
  // bounds.
  EXPECT_EQ(byId["req--1"], unsupported);
}

}  // namespace
}  // namespace zentrel
