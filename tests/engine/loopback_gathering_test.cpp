#include "engine/configuration.h"

#include "common/network_namespace.h"
#include "common/test_support.h"
#include "engine/peer_connection_factory.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The namespace's other interface: one end of a veth pair, both ends up so
// that it runs. Not named veth*: libnice may be built to skip those.
const char* const kOtherInterfaceSetup =
    "ip link add zt0 type veth peer name zt1 && ip addr add 10.9.8.7/24 dev zt0 && "
    "ip link set zt0 up && ip link set zt1 up";
const std::string kOtherAddress = "10.9.8.7";

// Hands its candidates to the peer and keeps their addresses.
class Side : public rtc::PeerConnectionDelegate {
 public:
  std::shared_ptr<rtc::PeerConnection> pc;
  std::weak_ptr<rtc::PeerConnection> peer;

  void peerConnectionDidGenerateIceCandidate(rtc::PeerConnection&, const IceCandidate& candidate) override {
    // "candidate:<foundation> <component> <transport> <priority> <address> ..."
    std::istringstream fields(candidate.sdp);
    std::string foundation, component, transport, priority, address;
    fields >> foundation >> component >> transport >> priority >> address;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!address.empty()) addresses_.insert(address);
    }
    if (auto other = peer.lock()) other->addIceCandidate(candidate, [](std::exception_ptr) {});
  }
  void peerConnectionDidChangeConnectionState(rtc::PeerConnection&, rtc::PeerConnectionState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == rtc::PeerConnectionState::connected) connected_ = true;
  }

  bool connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  std::set<std::string> addresses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_;
  }

 private:
  std::mutex mutex_;
  bool connected_ = false;
  std::set<std::string> addresses_;
};

// Inside a namespace with loopback and one other interface: a connection
// asked to gather on loopback gathers there and on the other interface; one
// not asked gathers on the other interface alone; the process-wide allowed
// addresses, when set, are all either gathers on. Each pair connects.
TEST(LoopbackGatheringTest, LoopbackComesInAdditionToTheOtherInterfacesUnlessTheAllowedAddressesRestrict) {
  if (!test::insideLoopbackNamespace()) {
    if (const auto reason = test::loopbackNamespaceUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
    test::rerunInLoopbackNamespace(kOtherInterfaceSetup);
    return;
  }
  struct Case {
    std::vector<std::string> allowed;
    std::set<std::string> withLoopback;     // the addresses of a connection that gathers on loopback
    std::set<std::string> withoutLoopback;  // and of one that does not
  };
  const std::vector<Case> cases = {
      {{}, {"127.0.0.1", "::1", kOtherAddress}, {kOtherAddress}},
      {{"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.1"}},
  };
  auto& factory = rtc::PeerConnectionFactory::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed.empty() ? "no allowed addresses" : "allowed: " + c.allowed.front());
    factory.setAllowedLocalAddresses(c.allowed);
    auto loopback = std::make_shared<Side>();
    auto plain = std::make_shared<Side>();
    rtc::Configuration gathering;
    gathering.gatherOnLoopback = true;
    loopback->pc = factory.peerConnection(gathering, {}, loopback);
    plain->pc = factory.peerConnection(rtc::Configuration{}, {}, plain);
    ASSERT_TRUE(loopback->pc && plain->pc);
    loopback->peer = plain->pc;
    plain->peer = loopback->pc;

    ASSERT_TRUE(loopback->pc->dataChannel("probe", {}));
    test::negotiate(*loopback->pc, *plain->pc);
    EXPECT_TRUE(eventually([&] { return loopback->connected() && plain->connected(); }, 30s));
    // Host candidates are all reported before a check can succeed, so the
    // sets are complete once both are connected; the veth's IPv6 link-local
    // addresses may come too.
    auto withoutLinkLocal = [](std::set<std::string> addresses) {
      std::erase_if(addresses, [](const std::string& a) { return a.rfind("fe80:", 0) == 0; });
      return addresses;
    };
    EXPECT_EQ(withoutLinkLocal(loopback->addresses()), c.withLoopback);
    EXPECT_EQ(withoutLinkLocal(plain->addresses()), c.withoutLoopback);
    loopback->pc->close();
    plain->pc->close();
  }
}

}  // namespace
}  // namespace zentrel
