// The accept threads in-process, with tables filled beyond what one process could hold in
// descriptors: a connection that finds no slot is closed and the operator sees why.
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/accept_stream.h"
#include "server/net/listener.h"
#include "server/tables/tables.h"
#include "tests/support/loopback.h"
#include "tests/support/message_view.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace vexa {
namespace {

using namespace std::chrono_literals;

using test_support::TMessageView;

class AcceptFull : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        TSettings settings;
        settings.LngFileName = std::string(VEXA_SOURCE_DIR) + "/resources/Language/Russian.lng";
        PublishSettings(settings);
        SetView(&View);
        Listener = OpenListener(0, "127.0.0.1", true);
        ASSERT_GT(Listener, 0);
    }
    void TearDown() override {
        SetView(nullptr);
        CloseListener(Listener, 0);
        ResetTables(); // the made-up descriptors below are never closed
        PublishSettings(TSettings{});
    }
    // Occupies every slot with a made-up descriptor far above any real one.
    template <typename TFill>
    void FillAll(int count, TFill fill) {
        TTablesGuard guard;
        for (int slot = 0; slot < count; ++slot) {
            fill(slot, 2000000 + slot);
        }
    }
    std::string Expected(int number, const char* suffix) const {
        return GetMessage(CurrentSettings()->LngFileName, number) + suffix;
    }

    TMessageView View;
    int Listener = -1;
    std::atomic<int> Handed{0};
};

TEST_F(AcceptFull, GatewayTableFullClosesTheConnectionWithMessageNine) {
    const TDateTime later = Now() + SecondsToDays(600);
    FillAll(InSlotCount, [&](int slot, int fd) {
        SetInSocket(slot, fd);
        SocketsIn[slot].Use = true;
        SocketsIn[slot].TimeOut = later;
    });
    TAcceptInStream accept(Listener, [&](int, int) { ++Handed; });
    accept.Start();
    test_support::TUniqueFd peer =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(test_support::WaitForEndOfStream(peer.Get(), 15s));
    EXPECT_EQ(View.Last(), Expected(9, ": 42000"));
    EXPECT_EQ(Handed.load(), 0);
    accept.Terminate();
    accept.WaitFor();
}

TEST_F(AcceptFull, ExpiredGatewaySlotIsTakenOver) {
    const TDateTime later = Now() + SecondsToDays(600);
    FillAll(InSlotCount, [&](int slot, int fd) {
        SetInSocket(slot, fd);
        SocketsIn[slot].Use = true;
        SocketsIn[slot].TimeOut = later;
    });
    {
        TTablesGuard guard;
        // Slot 5 expired; freeing it hands its (made-up) descriptor to the closer, so
        // give it a real one.
        auto [mine, other] = test_support::ConnectedPair();
        SetInSocket(5, mine.Release());
        SocketsIn[5].TimeOut = Now() - SecondsToDays(1);
    }
    std::atomic<int> handedSlot{-1};
    TAcceptInStream accept(Listener, [&](int slot, int) { handedSlot = slot; });
    accept.Start();
    test_support::TUniqueFd peer =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    EXPECT_TRUE(test_support::WaitUntil([&] { return handedSlot.load() == 5; }, 10s));
    accept.Terminate();
    accept.WaitFor();
    TTablesGuard guard;
    EXPECT_TRUE(SocketsIn[5].Pending);
    EXPECT_TRUE(SocketsIn[5].Use);
}

TEST_F(AcceptFull, ClientTableFullClosesTheConnectionWithMessageTen) {
    FillAll(OutSlotCount, [&](int slot, int fd) {
        SetOutSocket(slot, fd);
        SocketsOut[slot].Use = true;
    });
    TAcceptOutStream accept(Listener, [&](int, int) { ++Handed; });
    accept.Start();
    test_support::TUniqueFd peer =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(test_support::WaitForEndOfStream(peer.Get(), 15s));
    EXPECT_EQ(View.Last(), Expected(10, ": 1"));
    EXPECT_EQ(Handed.load(), 0);
    accept.Terminate();
    accept.WaitFor();
}

} // namespace
} // namespace vexa
