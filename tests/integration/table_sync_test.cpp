// The gateway list follows the connections: rows appended, updated and marked offline by the
// synchronisation, saved to the table file (every fourth tick of a shortened save timer) and
// compacted by the display tick. Observed through the table file, as the next start reads it.
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "server/tables/table_file.h"
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/routing_fixture.h"
#include "tests/support/table_file_reader.h"

#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr double SecondDays = 1.0 / 86400.0;

bool MinuteBit(const TMinuteRow& row, TDateTime when) {
    const TMinutePosition at = MinutePosition(when);
    return (row.Minutes[at.Word] >> at.Bit) & 1u;
}

class TableSync : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.Environment = {"VEXA_SAVE_PERIOD_MS=100"};
        options.ExtraSettings = ExtraSettings;
        return options;
    }
    std::optional<TGateDesc> Saved(std::uint32_t idd,
                                   const std::function<bool(const TGateDesc&)>& check = {}) {
        return WaitForSavedRow(Server->Home(), idd, 60s, check);
    }
    std::string ExtraSettings;
};

TEST_F(TableSync, FirstConnectionAppendsItsRowAndLeavingMarksItOffline) {
    constexpr std::uint32_t Idd = 0x30000511;
    auto gateway = std::make_unique<TFakeGateway>(GatePort(), DollarIdentOf(11, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    const auto online = Saved(Idd, [](const TGateDesc& r) { return r.Use && r.OnWork == 1; });
    ASSERT_TRUE(online) << Server->Log();
    EXPECT_EQ(+online->Ver, 11);
    EXPECT_EQ(online->Oper.Str(), Utf8ToCp1251("МТС"));
    EXPECT_EQ(online->IMEI.Str(), "IMSI: 250011234567890");
    EXPECT_EQ(+online->RSSI, 20);
    EXPECT_GT(+online->ConnectTime, 0.0);
    EXPECT_EQ(+online->Row, 1);
    EXPECT_EQ(+online->PortNum1, 0); // automatic ports are off

    // While it is connected, its row's bit of the current minute is set in today's file.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const TDateTime now = Now();
            const auto minutes = ReadMinuteRows(Server->Home() / MinuteLogName(now));
            return minutes && MinuteBit((*minutes)[1], now);
        },
        60s));

    gateway.reset();
    const auto offline = Saved(Idd, [](const TGateDesc& r) { return !r.Use; });
    ASSERT_TRUE(offline) << Server->Log();
    EXPECT_GE(+offline->DisconnectTime, +online->ConnectTime);
    EXPECT_EQ(+offline->PacketType, 0xFFFF0000u);
    EXPECT_EQ(+offline->ClientConnectTime, 0.0);
    // The pass that marked it offline cleared the bit of its minute; the stop saves the map.
    StopServer();
    const auto minutes = ReadMinuteRows(Server->Home() / MinuteLogName(offline->DisconnectTime));
    ASSERT_TRUE(minutes);
    EXPECT_EQ(+(*minutes)[1].IDD, Idd);
    EXPECT_FALSE(MinuteBit((*minutes)[1], offline->DisconnectTime));
}

TEST_F(TableSync, ReceivedBytesAreCountedOnceInTheRow) {
    constexpr std::uint32_t Idd = 0x30000611;
    const TBytes identification = DollarIdentOf(11, Idd);
    TFakeGateway gateway(GatePort(), identification);
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    // The identification's own bytes are counted first.
    const auto before = Saved(Idd, [&](const TGateDesc& r) {
        return r.Use != 0 && r.TrafficIn == identification.size();
    });
    ASSERT_TRUE(before) << Server->Log();

    // One '$' packet of 500 bytes: 8 bytes of header, 490 of data, 2 of checksum.
    const TBytes data(490, 0x5A);
    ASSERT_TRUE(gateway.SendData(11, Idd, data));
    const std::uint32_t expected = before->TrafficIn + 500;
    const auto counted = Saved(Idd, [&](const TGateDesc& r) { return r.TrafficIn >= expected; });
    ASSERT_TRUE(counted) << Server->Log();
    EXPECT_EQ(+counted->TrafficIn, expected);
    // Several passes later the bytes are still counted once (a wait for a change that must
    // not come: a sleep, not a poll).
    std::this_thread::sleep_for(2s);
    const auto later = Saved(Idd);
    ASSERT_TRUE(later);
    EXPECT_EQ(+later->TrafficIn, expected);
}

TEST_F(TableSync, ReconnectionWhileTheOldConnectionIsOpenSetsTheDisconnectTime) {
    constexpr std::uint32_t Idd = 0x30000711;
    TFakeGateway first(GatePort(), DollarIdentOf(11, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    const auto firstRow = Saved(Idd, [](const TGateDesc& r) { return r.Use != 0; });
    ASSERT_TRUE(firstRow);
    std::this_thread::sleep_for(1100ms); // a new connect time the seconds can tell apart

    TFakeGateway second(GatePort(), DollarIdentOf(11, Idd));
    const auto replaced = Saved(Idd, [&](const TGateDesc& r) {
        return r.Use && r.ConnectTime > firstRow->ConnectTime + 0.5 * SecondDays;
    });
    ASSERT_TRUE(replaced) << Server->Log();
    EXPECT_NEAR(+replaced->DisconnectTime, +replaced->ConnectTime - SecondDays, 1e-9);
}

TEST_F(TableSync, TypeTwelveOverTcpShowsItsTypeCode) {
    constexpr std::uint32_t Idd = 0x30000812;
    TFakeGateway gateway(GatePort(), DollarIdentOf(12, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 12);
    const auto row = Saved(Idd, [](const TGateDesc& r) { return r.Use != 0; });
    ASSERT_TRUE(row);
    EXPECT_EQ(+row->Ver, 12);
}

class TableSyncAutoPorts : public TableSync {
  protected:
    void SetUp() override {
        AutoPort = FreeLoopbackPort();
        ExtraSettings = "AutoPortEnabled=1\nAutoPortNumber=" + std::to_string(AutoPort) + "\n";
        TableSync::SetUp();
    }
    int AutoPort = 0;
};

TEST_F(TableSyncAutoPorts, NewRowGetsTheFirstFreeChannelPort) {
    constexpr std::uint32_t Idd = 0x30000911;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    const auto row = Saved(Idd, [](const TGateDesc& r) { return r.Use != 0; });
    ASSERT_TRUE(row) << Server->Log();
    EXPECT_EQ(+row->PortNum1, AutoPort);
}

} // namespace
} // namespace vexa
