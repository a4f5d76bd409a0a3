// The viewer's exchange client against the real server: it connects to the gateway port as
// the viewer program does, holds every row of the gateway list, and follows the list as
// gateways leave and come.
#include "common/access_key.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/routing_fixture.h"
#include "viewer/exchange/server_exchange.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The row of a number in a copy of the viewer's list, or nothing.
const TGateDesc* RowOfNumber(const TExchangeSnapshot& snapshot, std::int64_t idd) {
    for (const TGateDesc& row : snapshot.GPRSGates) {
        if (row.IDD == idd) {
            return &row;
        }
    }
    return nullptr;
}

class ViewerExchange : public TRoutingTest {
  protected:
    void SetUp() override {
        TRoutingTest::SetUp();
        for (std::size_t i = 0; i < 3; ++i) {
            Gateways.push_back(
                std::make_unique<TFakeGateway>(GatePort(), DollarIdentOf(11, Numbers[i])));
            ASSERT_TRUE(Gateways.back()->Valid());
        }
    }

    void TearDown() override {
        // The viewer leaves before the server stops, as it would be closed first.
        Entry.reset();
        TRoutingTest::TearDown();
    }

    // Waits until the copy satisfies `done`; the last copy stays in Last for the messages.
    bool WaitForList(const std::function<bool(const TExchangeSnapshot&)>& done,
                     std::chrono::milliseconds deadline) {
        return WaitUntil(
            [&] {
                Entry->Snapshot(Last);
                return done(Last);
            },
            deadline, 50ms);
    }

    bool Online(std::int64_t idd) const {
        const TGateDesc* row = RowOfNumber(Last, idd);
        return row && row->Use == 1;
    }

    static constexpr std::uint32_t Numbers[] = {0x30000911, 0x30000912, 0x30000913, 0x30000914};
    std::vector<std::unique_ptr<TFakeGateway>> Gateways;
    std::unique_ptr<TServerExchange> Entry;
    TExchangeSnapshot Last;
};

TEST_F(ViewerExchange, HoldsEveryRowThenFollowsAGatewayThatLeavesAndOneThatComes) {
    Entry = MakeLocalServerEntry(GatePort(), std::string(HistoricAccessKey));
    Entry->Start();
    // The rows appear once the server's synchronisation has taken the gateways in.
    ASSERT_TRUE(WaitForList(
        [&](const TExchangeSnapshot& s) {
            return s.GPRSGateCount == 3 && s.GPRSGates.size() == 3 && Online(Numbers[0]) &&
                   Online(Numbers[1]) && Online(Numbers[2]);
        },
        30s))
        << "count " << Last.GPRSGateCount << ", rows " << Last.GPRSGates.size() << "\n"
        << Server->Log();
    EXPECT_EQ(Last.State, DescStateRequested);
    EXPECT_TRUE(Entry->IndexConsistent());
    const std::vector<TGateDesc> before = Last.GPRSGates;

    // The first gateway leaves: its row goes offline where it stands.
    Gateways[0].reset();
    ASSERT_TRUE(WaitForList([&](const TExchangeSnapshot&) { return !Online(Numbers[0]); }, 15s))
        << Server->Log();
    ASSERT_NE(RowOfNumber(Last, Numbers[0]), nullptr) << "a departed gateway keeps its row";
    EXPECT_TRUE(Online(Numbers[1]));
    EXPECT_TRUE(Online(Numbers[2]));
    EXPECT_EQ(Entry->PositionOf(Numbers[0]),
              static_cast<std::size_t>(RowOfNumber(Last, Numbers[0]) - Last.GPRSGates.data()));

    // A new gateway comes: the server's list grows and the row is appended after the others.
    Gateways.push_back(std::make_unique<TFakeGateway>(GatePort(), DollarIdentOf(11, Numbers[3])));
    ASSERT_TRUE(WaitForList(
        [&](const TExchangeSnapshot& s) { return s.GPRSGateCount == 4 && Online(Numbers[3]); },
        15s))
        << "count " << Last.GPRSGateCount << ", rows " << Last.GPRSGates.size() << "\n"
        << Server->Log();
    ASSERT_EQ(Last.GPRSGates.size(), 4u);
    EXPECT_EQ(+Last.GPRSGates.back().IDD, Numbers[3]);
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(+Last.GPRSGates[i].IDD, +before[i].IDD) << "rows keep their places";
    }
    EXPECT_TRUE(Entry->IndexConsistent());
}

TEST_F(ViewerExchange, AViewerOfAStoppedServerFallsBackToConnectingAndKeepsItsRows) {
    Entry = MakeLocalServerEntry(GatePort(), std::string(HistoricAccessKey), {200, 5000});
    Entry->Start();
    ASSERT_TRUE(
        WaitForList([](const TExchangeSnapshot& s) { return s.GPRSGates.size() == 3; }, 30s))
        << Server->Log();
    StopServer();
    EXPECT_TRUE(WaitUntil([&] { return Entry->Progress().State == DescStateConnecting; }, 15s));
    // Retrying against a closed port is quiet: the rows stay for the window to show.
    EXPECT_TRUE(Entry->InProgress());
    EXPECT_EQ(Entry->Progress().Held, 3u);
}

} // namespace
} // namespace vexa
