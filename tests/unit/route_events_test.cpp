// Routing messages: which datagrams wake the supervision loop (byte-level
// fixtures in macOS's layout), and the pause between passes that they cut
// short, on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/platform/macos/network.h"
#include "daemon/service/supervision.h"
#include "daemon/sys/fake_system.h"
#include "daemon/sys/routing_message.h"
#include "sim/net/routing_message.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using sim::encode;
using sim::RoutingMessage;
using sim::socketAddress4;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets the type alone. The other fields keep their defaults, which encode() must turn into a whole
// header of the right size, version and length, since the HeaderAlone cases expect such messages
// to wake the loop.
RoutingMessage message(uint8_t type) {
  RoutingMessage m;
  m.type = type;
  return m;
}

// The default route via 192.168.1.1 in a message of `type`.
RoutingMessage defaultRoute(uint8_t type) {
  RoutingMessage m = message(type);
  m.index = 2;
  m.flags = sim::kRouteUp | sim::kRouteGateway | sim::kRouteStatic;
  // These bits say which addresses follow, and a routing message carries them in ascending bit
  // order: destination, gateway, netmask. The concatenation below has to keep that order. Each
  // address takes 16 bytes, so this message encodes to 92 + 48 = 140 bytes.
  m.addrs = sim::kAddrDestination | sim::kAddrGateway | sim::kAddrNetmask;
  m.addresses =
      socketAddress4("0.0.0.0") + socketAddress4("192.168.1.1") + socketAddress4("0.0.0.0");
  return m;
}

// utun4's flags, down.
RoutingMessage interfaceInfo() {
  RoutingMessage m = message(rtmsg::kIfInfo);
  m.index = 4;
  // Neither the up nor the running flag is set, yet the message must still wake the loop: an
  // interface going down matters as much as one coming up.
  m.flags = sim::kInterfacePointToPoint | sim::kInterfaceMulticast;
  m.mtu = 1380;
  return m;
}

// utun4's address 10.8.0.2 --> 10.8.0.1.
RoutingMessage address(uint8_t type) {
  RoutingMessage m = message(type);
  m.index = 4;
  // The netmask has the lowest of these bits, so it is first in the bytes although the address is
  // what the message is about. On a point-to-point interface the broadcast slot holds the peer,
  // here 10.8.0.1.
  m.addrs = sim::kAddrNetmask | sim::kAddrInterfaceAddress | sim::kAddrBroadcast;
  m.addresses =
      socketAddress4("255.255.255.255") + socketAddress4("10.8.0.2") + socketAddress4("10.8.0.1");
  return m;
}

// Takes the message by value and applies the change before encoding, so each case starts from a
// fresh, valid message and differs from it only in what its lambda touches. Setting size or
// lengthField here is how a case makes the datagram and its claimed length disagree.
template <typename Change>
std::string changed(RoutingMessage m, Change change) {
  change(m);
  return encode(m);
}

// One row of the table: name becomes the test's name, datagram holds raw bytes that may include
// NULs, and wakes is the expected verdict.
struct DatagramCase {
  std::string name;
  std::string datagram;
  bool wakes;
};

// GoogleTest prints the parameter through this operator when a case fails. It gives the size
// instead of the datagram itself, which is binary and would garble the log.
std::ostream& operator<<(std::ostream& os, const DatagramCase& c) {
  return os << c.name << " (" << c.datagram.size() << " bytes)";
}

// Most rejected rows spoil a message that would wake the loop if left intact, so a false verdict
// can be put down to that one defect. Sizes are tested on both sides of the limit: a bare route
// header of 92 bytes is accepted and 91 bytes are not. The last row passes an explicit length to
// std::string because its second byte is NUL and would otherwise end the string after one byte.
std::vector<DatagramCase> datagramCases() {
  const std::string good = encode(defaultRoute(rtmsg::kAdd));
  std::string bigEndianLength = good;
  // The first two bytes are the length, low byte first. For 140 they are 8C 00; swapped, they read
  // as 0x8C00 = 35840, which no longer matches the 140 bytes that arrive.
  std::swap(bigEndianLength[0], bigEndianLength[1]);
  return {
      // Every change that can move the default route or an interface.
      {"RouteAdded", good, true},
      {"RouteDeleted", encode(defaultRoute(rtmsg::kDelete)), true},
      {"RouteChanged", encode(defaultRoute(rtmsg::kChange)), true},
      {"InterfaceFlags", encode(interfaceInfo()), true},
      {"AddressAdded", encode(address(rtmsg::kNewAddr)), true},
      {"AddressRemoved", encode(address(rtmsg::kDelAddr)), true},
      // A header without addresses is still a whole message.
      {"RouteHeaderAlone", encode(message(rtmsg::kDelete)), true},
      {"AddressHeaderAlone", encode(message(rtmsg::kDelAddr)), true},
      {"InterfaceHeaderAlone", encode(message(rtmsg::kIfInfo)), true},

      // Shorter than its own type's header (rt_msghdr 92, if_msghdr 112,
      // ifa_msghdr 20 bytes).
      {"RouteOneByteShort",
       changed(defaultRoute(rtmsg::kDelete), [](auto& m) { m.size = rtmsg::kRouteHeaderSize - 1; }),
       false},
      {"InterfaceInARouteHeadersRoom",
       changed(interfaceInfo(), [](auto& m) { m.size = rtmsg::kRouteHeaderSize; }), false},
      {"InterfaceOneByteShort",
       changed(interfaceInfo(), [](auto& m) { m.size = rtmsg::kInterfaceHeaderSize - 1; }), false},
      {"AddressOneByteShort",
       changed(address(rtmsg::kNewAddr), [](auto& m) { m.size = rtmsg::kAddressHeaderSize - 1; }),
       false},

      // Another layout version.
      {"OlderVersion", changed(defaultRoute(rtmsg::kDelete), [](auto& m) { m.version = 4; }),
       false},
      {"NewerVersion", changed(defaultRoute(rtmsg::kDelete), [](auto& m) { m.version = 6; }),
       false},

      // Types that never change the default route or an interface.
      {"RouteLookup", encode(defaultRoute(rtmsg::kGet)), false},
      {"RouteMiss", encode(defaultRoute(rtmsg::kMiss)), false},
      {"RouteLosing", encode(defaultRoute(rtmsg::kLosing)), false},
      {"Redirect", encode(defaultRoute(rtmsg::kRedirect)), false},
      {"Resolve", encode(defaultRoute(rtmsg::kResolve)), false},
      {"MulticastAdded", encode(message(rtmsg::kNewMAddr)), false},
      {"MulticastRemoved", encode(message(rtmsg::kDelMAddr)), false},
      {"TypeZero", encode(defaultRoute(0)), false},
      {"InterfaceInfo2", encode(defaultRoute(0x12)), false},
      {"TypeFF", encode(defaultRoute(0xff)), false},

      // The length field must be the datagram's size.
      {"LengthFieldLargerThanDatagram",
       changed(defaultRoute(rtmsg::kDelete),
               [](auto& m) { m.lengthField = rtmsg::kRouteHeaderSize + 48 + 1; }),
       false},
      {"DatagramCutShort",
       changed(defaultRoute(rtmsg::kDelete),
               [](auto& m) {
                 // 92 + 20 = 112 bytes arrive while the length field claims 140. That is still
                 // more than a route header needs, so only the comparison of the two lengths can
                 // reject it.
                 m.size = rtmsg::kRouteHeaderSize + 20;
                 m.lengthField = rtmsg::kRouteHeaderSize + 48;
               }),
       false},
      {"LengthFieldSmallerThanDatagram",
       changed(defaultRoute(rtmsg::kDelete),
               [](auto& m) { m.lengthField = rtmsg::kRouteHeaderSize; }),
       false},
      {"TwoMessagesInOneDatagram", good + encode(defaultRoute(rtmsg::kDelete)), false},
      {"LengthFieldBigEndian", bigEndianLength, false},
      {"Empty", "", false},
      {"ThreeBytes", good.substr(0, 3), false},
      {"FourBytesClaimingFour", std::string("\x04\x00\x05\x02", 4), false},
  };
}

class DatagramTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramTest, WakesOnlyForAWholeMessageOfAChange) {
  const DatagramCase& c = GetParam();
  // Byte 3 is the message type. The guard keeps the Empty and ThreeBytes rows from reading past
  // the end and prints -1 for them; the cast through uint8_t makes 0xff print as 255, not as that
  // same -1.
  EXPECT_EQ(rtmsg::wakesSupervision(c.datagram), c.wakes)
      << c.name << ": " << c.datagram.size() << " bytes, type "
      << (c.datagram.size() > 3 ? static_cast<int>(static_cast<uint8_t>(c.datagram[3])) : -1);
}

// The names in the table become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, DatagramTest, ::testing::ValuesIn(datagramCases()),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ PassPause

class PassPauseTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::nanoseconds kPause = 500ms;

  // The total the fake clock has slept since the fixture was built. It is never reset, so a test
  // with several waits compares differences or running totals.
  std::chrono::nanoseconds slept() { return sys.clock().slept(); }
  // The fake socket's queue. A delivery time is counted from the clock's present moment, not from
  // the start of the test.
  sys::FakeRouteEvents& events() { return sys.routeEvents(); }

  // One message every `every` from now for `during`.
  void flood(const std::string& message, std::chrono::nanoseconds every,
             std::chrono::nanoseconds during) {
    // The start is included and the end is not: 500us for 10s queues 20,000 messages, the first
    // one due at once. `every` must be positive or the loop would not end.
    for (auto at = std::chrono::nanoseconds{0}; at < during; at += every) {
      events().deliver(message, at);
    }
  }

  const std::string routeLost = encode(defaultRoute(rtmsg::kDelete));
  const std::string lookup = encode(defaultRoute(rtmsg::kGet));
  sys::FakeSystem sys;
};

TEST_F(PassPauseTest, WithoutARoutingSocketThePauseIsSleptWhole) {
  // Set before network and pause exist, so that whichever of them opens the socket meets the
  // refusal.
  events().refuseOpen(true);
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  EXPECT_FALSE(pause.watchesRoutes());
  EXPECT_THAT(pause.error(), Not(IsEmpty()));
  // With a working socket this change would end the wait at about 100ms. Here it must go
  // unnoticed, and the wait returns false after the full 500ms.
  events().deliver(routeLost, 100ms);
  EXPECT_FALSE(pause.wait(kPause));
  EXPECT_EQ(slept(), kPause);
}

TEST_F(PassPauseTest, AQuietSocketWaitsThePause) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  EXPECT_TRUE(pause.watchesRoutes());
  EXPECT_EQ(pause.error(), "");
  EXPECT_FALSE(pause.wait(kPause));
  EXPECT_EQ(slept(), kPause);
}

TEST_F(PassPauseTest, AChangeEndsThePauseWhenItArrives) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  for (const std::string& change :
       {routeLost, encode(defaultRoute(rtmsg::kAdd)), encode(defaultRoute(rtmsg::kChange)),
        encode(interfaceInfo()), encode(address(rtmsg::kNewAddr)),
        encode(address(rtmsg::kDelAddr))}) {
    SCOPED_TRACE("type " + std::to_string(static_cast<uint8_t>(change[3])));
    const auto before = slept();
    // Each round starts where the last wait left the clock, so the change always lands 100ms into
    // its own pause.
    events().deliver(change, 100ms);
    EXPECT_TRUE(pause.wait(kPause));
    // At its arrival, plus the silence that closes its burst.
    EXPECT_EQ(slept() - before, 100ms + PassPause::kBurstQuiet);
    EXPECT_EQ(events().pending(), 0u);
  }
}

// One message of each kind to be dropped: a type that changes nothing, bytes that are no message,
// a foreign version, and 40 bytes where a route header needs 92. The pause must still last exactly
// 500ms, so reading them neither shortens nor restarts it.
TEST_F(PassPauseTest, OtherMessagesAreReadAndDroppedWithoutEndingThePause) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  events().deliver(lookup, 10ms);
  events().deliver("garbage", 20ms);
  events().deliver(changed(defaultRoute(rtmsg::kDelete), [](auto& m) { m.version = 4; }), 30ms);
  events().deliver(changed(defaultRoute(rtmsg::kDelete), [](auto& m) { m.size = 40; }), 40ms);
  EXPECT_FALSE(pause.wait(kPause));
  EXPECT_EQ(slept(), kPause);
  EXPECT_EQ(events().pending(), 0u);
  // Shows that the messages were taken off the socket, not merely ignored while queued.
  EXPECT_EQ(events().read(), 4u);
}

TEST_F(PassPauseTest, OneBurstWakesOnePass) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  // An interface going down: its flags, its address, the route through it.
  events().deliver(encode(interfaceInfo()), 100ms);
  // The gaps in this burst are 500us, 500us and 1ms. Changes spaced further apart than
  // PassPause::kBurstQuiet would close the burst early and leave the rest to wake the second wait.
  events().deliver(encode(address(rtmsg::kDelAddr)), 100ms + 500us);
  events().deliver(routeLost, 101ms);
  events().deliver(lookup, 102ms);
  EXPECT_TRUE(pause.wait(kPause));
  EXPECT_EQ(events().pending(), 0u) << "the whole burst is read with the first message";
  const auto afterBurst = slept();
  EXPECT_FALSE(pause.wait(kPause)) << "the same burst woke a second pass";
  EXPECT_EQ(slept() - afterBurst, kPause);
}

TEST_F(PassPauseTest, AChangeDuringAPassWakesTheNextOneAtOnce) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  events().deliver(routeLost);  // arrived while the pass ran
  // The pause is made very long so that any real waiting would show: only the burst's closing
  // silence may pass.
  EXPECT_TRUE(pause.wait(60s));
  EXPECT_EQ(slept(), PassPause::kBurstQuiet);
}

TEST_F(PassPauseTest, AFloodOfChangesCannotHoldTheLoop) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  // Changes this close together never leave the silence that closes a burst, so a wait without an
  // upper limit would run on until the flood stops after 10s.
  flood(routeLost, 500us, 10s);
  const size_t delivered = events().pending();
  // Each pause ends within the burst's limit, however long the flood goes
  // on; what it does not read stays in the socket's own (bounded) queue.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pause " + std::to_string(pass));
    const auto before = slept();
    EXPECT_TRUE(pause.wait(60s));
    // The extra 500us is one gap of the flood, allowing for a wait that notices the limit only at
    // the next message.
    EXPECT_LE(slept() - before, PassPause::kBurstLimit + 500us);
  }
  // More than half of the count taken before the first pause must remain after three, so a wait
  // that drained the whole queue would fail here.
  EXPECT_GT(events().pending(), delivered / 2);
}

// Both floods outlast the two pauses, which end at 2s and 4s. If each dropped message restarted
// the timeout, the first wait would run past 2s. A lookup falls due exactly at 2s (4,000 x 500us),
// so the deadline must hold even when a message arrives with it.
TEST_F(PassPauseTest, AFloodOfOtherMessagesCannotStretchThePause) {
  platform::MacNetwork network(sys);
  PassPause pause(sys.clock(), network);
  flood(lookup, 500us, 10s);
  flood("garbage", 700us, 10s);
  EXPECT_FALSE(pause.wait(2s));
  EXPECT_EQ(slept(), 2s);
  EXPECT_FALSE(pause.wait(2s));
  EXPECT_EQ(slept(), 4s);
}

}  // namespace
}  // namespace qb::testing
