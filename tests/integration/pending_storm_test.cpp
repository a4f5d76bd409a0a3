// The real server at a small open-file limit under a storm of connections to the gateway port
// that never identify themselves: once descriptors run low the oldest silent ones are closed,
// so that a real gateway still gets in; a pending connection that has sent bytes and a
// registered gateway are never the ones closed.
#include "tests/support/routing_fixture.h"

#include <gtest/gtest.h>
#include <vector>

namespace vexa {
namespace {

using namespace test_support;

// Small enough that the storm stays light, large enough for the server's own descriptors.
constexpr int ServerOpenFiles = 300;
// The storm's bound: twice the server's limit, within a minute.
constexpr int MostStormConnections = 2 * ServerOpenFiles;

class PendingStorm : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.OpenFileLimit = ServerOpenFiles;
        return options;
    }
};

TEST_F(PendingStorm, SilentConnectionsMakeWayOldestFirstForARealGateway) {
    // Before the storm: a registered gateway, and a connection whose first block (a log
    // request with a wrong key) leaves it pending. It is older than every silent one.
    constexpr std::uint32_t EarlyGateway = 0x20000301;
    TFakeGateway early(GatePort(), PlainIdentOf(3, EarlyGateway));
    ASSERT_TRUE(early.Valid());
    ASSERT_NE(WaitUntilRegistered(ClientPort(), EarlyGateway), 0);
    TPeerConnection spoke(GatePort());
    ASSERT_TRUE(spoke.Send(BuildCommandFrame(0x0101, KeyField("not the key"))));

    // Silent connections until the server closes the oldest of them.
    std::vector<TUniqueFd> silent;
    const auto stormEnd = std::chrono::steady_clock::now() + 60s;
    bool oldestClosed = false;
    while (static_cast<int>(silent.size()) < MostStormConnections &&
           std::chrono::steady_clock::now() < stormEnd) {
        silent.push_back(ConnectLoopback(static_cast<std::uint16_t>(GatePort())));
        ASSERT_TRUE(silent.back().Valid()) << "connection " << silent.size() << " refused";
        if (ClosedByPeer(silent.front().Get())) {
            oldestClosed = true;
            break;
        }
    }
    if (!oldestClosed) {
        oldestClosed = WaitUntil([&] { return ClosedByPeer(silent.front().Get()); }, 10s);
    }
    ASSERT_TRUE(oldestClosed) << "no silent connection closed after " << silent.size()
                              << " connections\n"
                              << Server->Log();
    EXPECT_FALSE(ClosedByPeer(spoke.Fd())) << "the pending connection that sent bytes went";
    EXPECT_GT(silent.size(), 100u) << "closed before descriptors ran low";

    // The storm goes on while a real gateway comes: it gets in within seconds.
    for (int i = 0; i < 20; ++i) {
        silent.push_back(ConnectLoopback(static_cast<std::uint16_t>(GatePort())));
    }
    constexpr std::uint32_t NewGateway = 0x20000302;
    TFakeGateway newcomer(GatePort(), PlainIdentOf(3, NewGateway));
    ASSERT_TRUE(newcomer.Valid());
    EXPECT_NE(WaitUntilRegistered(ClientPort(), NewGateway, 10s), 0) << Server->Log();

    EXPECT_FALSE(ClosedByPeer(early.Fd())) << "a registered gateway was closed";
    EXPECT_FALSE(ClosedByPeer(newcomer.Fd())) << "the new gateway was closed";
    EXPECT_FALSE(ClosedByPeer(spoke.Fd())) << "the pending connection that sent bytes went";
    // Oldest first: the closed ones are the first ones connected, with no open one among them.
    std::size_t closed = 0;
    while (closed < silent.size() && ClosedByPeer(silent[closed].Get())) {
        ++closed;
    }
    for (std::size_t i = closed; i < silent.size(); ++i) {
        EXPECT_FALSE(ClosedByPeer(silent[i].Get()))
            << "connection " << i << " closed while " << closed << " was left open";
    }
    EXPECT_GT(closed, 0u);
}

} // namespace
} // namespace vexa
