// A viewer's view of the real server: the list request with the key on the gateway port
// brings every row with a number, then each change of a row, and at most 40 viewers are
// served at once; one that leaves makes room for the next.
#include "common/access_key.h"
#include "common/exchange_codec.h"
#include "common/package.h"
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/prepared_rows.h"
#include "tests/support/routing_fixture.h"
#include "tests/support/table_file_reader.h"

#include <gtest/gtest.h>
#include <map>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TBytes ListRequest(std::string_view key) {
    TWireWriter writer;
    writer.WriteText(key);
    const auto& data = writer.Data();
    const auto content = BuildContent(
        MakeHeader("127.0.0.1", "0.0.0.0", 0x0101, static_cast<std::uint32_t>(data.size())), data);
    return BuildPackage(content);
}

// One viewer connection: the request, then the row messages as they come.
class TViewer {
  public:
    TViewer(int gatewayPort, std::string_view key = HistoricAccessKey)
        : Socket(ConnectLoopback(static_cast<std::uint16_t>(gatewayPort))) {
        Sent = Socket.Valid() && SendAll(Socket.Get(), ListRequest(key));
    }

    bool Valid() const { return Sent; }

    // Reads row messages until `done` holds for the rows received so far or the time is up.
    bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms || !WaitReadable(Socket.Get(), left)) {
                return false;
            }
            const auto result = ReceivePackage(Socket.Get(), Receiver, [this](auto content) {
                const auto view = SplitContent(content);
                if (!view || view->Header.Command != 0x8101) {
                    ++Other;
                    return;
                }
                if (const auto message = DecodeGateRowMessage(view->Data)) {
                    Rows.push_back(*message);
                }
            });
            if (result == TReceiveResult::Closed || result == TReceiveResult::Error) {
                return done();
            }
        }
        return true;
    }

    int Received(std::int64_t idd) const {
        int n = 0;
        for (const auto& message : Rows) {
            n += message.Row.IDD == idd ? 1 : 0;
        }
        return n;
    }

    void Close() { Socket.Reset(); }

    std::vector<TGateRowMessage> Rows;
    int Other = 0;

  private:
    TUniqueFd Socket;
    TPackage Receiver;
    bool Sent = false;
};

class LogSender : public TRoutingTest {
  protected:
    void SetUp() override {
        TRoutingTest::SetUp();
        for (const std::uint32_t idd : Numbers) {
            Gateways.push_back(std::make_unique<TFakeGateway>(GatePort(), DollarIdentOf(11, idd)));
        }
        // The list holds both once the synchronisation has appended their rows.
        for (const std::uint32_t idd : Numbers) {
            TViewer probe(GatePort());
            ASSERT_TRUE(probe.ReadUntil([&] { return probe.Received(idd) > 0; }, 30s))
                << Server->Log();
        }
    }

    static constexpr std::uint32_t Numbers[] = {0x30000711, 0x30000811};
    std::vector<std::unique_ptr<TFakeGateway>> Gateways;
};

TEST_F(LogSender, EveryRowFirstThenEachChangedRowOnce) {
    TViewer viewer(GatePort());
    ASSERT_TRUE(viewer.Valid());
    ASSERT_TRUE(viewer.ReadUntil(
        [&] { return viewer.Received(Numbers[0]) > 0 && viewer.Received(Numbers[1]) > 0; }, 10s));
    for (const auto& message : viewer.Rows) {
        EXPECT_EQ(message.Count, 2);
        EXPECT_EQ(+message.Row.Row, message.Index);
        EXPECT_GT(+message.Row.IDD, 0);
    }
    EXPECT_EQ(viewer.Other, 0);

    // A change made while the first pass ran may follow it; the list is quiet after that.
    viewer.ReadUntil([] { return false; }, 3s);

    // The first gateway leaves: its row goes offline and comes again, once.
    const std::size_t before = viewer.Rows.size();
    const int firstBefore = viewer.Received(Numbers[0]);
    Gateways[0].reset();
    ASSERT_TRUE(viewer.ReadUntil([&] { return viewer.Received(Numbers[0]) > firstBefore; }, 10s))
        << Server->Log();
    EXPECT_EQ(+viewer.Rows.back().Row.Use, 0);
    viewer.ReadUntil([] { return false; }, 5s);
    EXPECT_EQ(viewer.Received(Numbers[0]), firstBefore + 1) << "a change is sent once";
    EXPECT_EQ(viewer.Rows.size(), before + 1) << "the unchanged row is not sent again";
}

TEST_F(LogSender, WrongKeyGetsNothing) {
    TViewer viewer(GatePort(), "00000000000000000000000000000000");
    ASSERT_TRUE(viewer.Valid());
    EXPECT_FALSE(viewer.ReadUntil([&] { return !viewer.Rows.empty(); }, 4s));
    EXPECT_TRUE(viewer.Rows.empty());
}

TEST_F(LogSender, FortyViewersAtOnceAndALeavingOneMakesRoom) {
    // The probes of the set-up hold entries until their senders notice they left, so a
    // request that finds none free is made again.
    std::vector<std::unique_ptr<TViewer>> viewers;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                auto viewer = std::make_unique<TViewer>(GatePort());
                if (!viewer->ReadUntil([&] { return viewer->Received(Numbers[1]) > 0; }, 3s)) {
                    return false;
                }
                viewers.push_back(std::move(viewer));
                return true;
            },
            30s))
            << "viewer " << i;
    }
    TViewer extra(GatePort());
    ASSERT_TRUE(extra.Valid());
    EXPECT_FALSE(extra.ReadUntil([&] { return !extra.Rows.empty(); }, 4s))
        << "the 41st request gets no answer";

    // The sender of a viewer that left finds it gone at its next receive and frees the entry.
    viewers.front()->Close();
    EXPECT_TRUE(WaitUntil(
        [&] {
            TViewer next(GatePort());
            return next.ReadUntil([&] { return next.Received(Numbers[1]) > 0; }, 3s);
        },
        30s))
        << Server->Log();
}

// A client's binding reaches the gateway's row at the next display tick, while the table
// synchronisation, which also refreshes the client columns, does not run again for minutes.
TEST(LogSenderBinding, AClientsBindingIsSentAtTheNextDisplayTick) {
    constexpr std::uint32_t Gate = 0x30000911;
    TServerOptions options;
    options.Environment = {"VEXA_SYNC_PERIOD_MS=600000", "VEXA_DISPLAY_PERIOD_MS=200"};
    TServerProcess server(options);
    ASSERT_TRUE(WriteRows(server.Home(), RowsWith({ChannelRow(Gate, 11, 0)})));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForRouting(60s)) << server.Log();
    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, Gate));
    TViewer viewer(server.GatewayPort());
    ASSERT_TRUE(viewer.ReadUntil([&] { return viewer.Received(Gate) > 0; }, 10s)) << server.Log();

    TFakeClient client = BindWhenRegistered(server.ClientPort(), Gate, "meter-reader");
    ASSERT_TRUE(client.Valid()) << server.Log();
    EXPECT_TRUE(viewer.ReadUntil(
        [&] {
            return !viewer.Rows.empty() && viewer.Rows.back().Row.IDD == Gate &&
                   viewer.Rows.back().Row.ClientName.View() == "meter-reader";
        },
        10s))
        << server.Log();
    const TGateDesc& row = viewer.Rows.back().Row;
    EXPECT_EQ(row.ClientIP.View(), "127.0.0.1");
    EXPECT_GT(+row.ClientConnectTime, 0.0);
    const bool running = server.Running();
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    EXPECT_TRUE(running);
}

} // namespace
} // namespace vexa
