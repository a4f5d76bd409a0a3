// The exchange thread against a loopback stand-in of the server: what it sends, how it
// follows the rows, when it pings (on a clock the test moves), and how it reconnects and
// stops. Waits are bounded generously; no test measures how long anything took.
#include "common/access_key.h"
#include "platform/clock.h"
#include "tests/support/loopback.h"
#include "tests/support/viewer_frames.h"
#include "viewer/exchange/exchange_lock.h"
#include "viewer/exchange/server_exchange.h"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using namespace viewer_test;

// Longer than any wait of the thread that is not a ping or a retry.
constexpr auto QuietWindow = 1500ms;

// The server's side of one viewer connection: the frames the viewer sent, and rows to send.
class TServerSide {
  public:
    explicit TServerSide(TUniqueFd fd) : Fd(std::move(fd)) {}

    bool Valid() const { return Fd.Valid(); }
    bool Send(const TBytes& bytes) { return SendAll(Fd.Get(), bytes); }

    // Reads until `want` frames have come in all, the viewer closes or the time is up.
    bool ReadFrames(std::size_t want, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (Frames.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms || !WaitReadable(Fd.Get(), left)) {
                return false;
            }
            std::uint8_t buffer[1024];
            const ssize_t n = ::recv(Fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                Closed = true;
                return false;
            }
            if (n > 0) {
                Receiver.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                              [this](std::span<const std::uint8_t> c) {
                                  Frames.emplace_back(c.begin(), c.end());
                              });
            }
        }
        return true;
    }

    // True once the viewer has closed its end (orderly or by a reset).
    bool WaitClosed(std::chrono::milliseconds deadline) {
        ReadFrames(Frames.size() + 1000, deadline);
        return Closed;
    }

    std::uint16_t CommandOf(std::size_t frame) const {
        const auto view = SplitContent(Frames.at(frame));
        return view ? view->Header.Command : 0;
    }

    std::vector<TBytes> Frames;

  private:
    TUniqueFd Fd;
    TPackage Receiver;
    bool Closed = false;
};

class ServerExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        SetClock(&Clock);
        ASSERT_TRUE(Listener.Fd.Valid());
    }

    void TearDown() override {
        if (Entry) {
            Entry->Terminate();
            Entry->WaitFor();
        }
        SetClock(nullptr);
    }

    // The retry pause is long here, so that a connection that comes at once is told apart
    // from one that comes after a failed attempt.
    void StartEntry(TExchangeTimings timings = {60000, 5000}) {
        Entry = MakeLocalServerEntry(Listener.Port, std::string(HistoricAccessKey), timings);
        Entry->Start();
    }

    TServerSide Accept() { return TServerSide(AcceptWithDeadline(Listener.Fd.Get(), 10s)); }

    // Accepts the viewer and reads its list request.
    TServerSide AcceptRequest() {
        TServerSide server = Accept();
        EXPECT_TRUE(server.Valid());
        EXPECT_TRUE(server.ReadFrames(1, 10s));
        EXPECT_EQ(server.CommandOf(0), 0x0101);
        return server;
    }

    bool WaitHeld(std::size_t rows) {
        return WaitUntil([&] { return Entry->Progress().Held == rows; }, 10s);
    }

    // Waits until the thread has taken everything sent so far: its ping time then counts
    // from the clock's present.
    bool WaitPingFromNow() {
        return WaitUntil(
            [&] {
                return Entry->PingDT() == Clock.Now() + SecondsToDays(TServerExchange::PingSeconds);
            },
            10s);
    }

    TFixedClock Clock{45000.5};
    TLoopbackListener Listener = ListenLoopback();
    std::unique_ptr<TServerExchange> Entry;
};

TEST_F(ServerExchange, AsksForTheListWithTheKeyAndKeepsTheRowsItIsSent) {
    TreeChanged = false;
    StartEntry();
    TServerSide server = AcceptRequest();
    ASSERT_EQ(server.Frames.size(), 1u);
    // Exactly what the server's decoder checks: addresses, command, length, the key as text.
    TWireWriter key;
    key.WriteText(HistoricAccessKey);
    const TBytes expected = BuildContent(
        MakeHeader("127.0.0.1", "0.0.0.0", 0x0101, static_cast<std::uint32_t>(key.Data().size())),
        key.Data());
    EXPECT_EQ(server.Frames[0], expected);
    EXPECT_TRUE(WaitUntil([&] { return Entry->Progress().State == DescStateRequested; }, 10s));
    EXPECT_TRUE(TreeChanged.load());
    EXPECT_TRUE(Entry->InProgress());

    TBytes rows = RowFrame(3, 1, RowOf(0x30000001));
    Append(rows, RowFrame(3, 2, RowOf(0x30000002)));
    Append(rows, RowFrame(3, 3, RowOf(0x30000003)));
    ASSERT_TRUE(server.Send(rows));
    ASSERT_TRUE(WaitHeld(3));
    ASSERT_TRUE(server.Send(RowFrame(3, 2, RowOf(0x30000002, 0))));
    ASSERT_TRUE(WaitUntil([&] { return Entry->Snapshot().GPRSGates[1].Use == 0; }, 10s));
    const TExchangeSnapshot snapshot = Entry->Snapshot();
    EXPECT_EQ(snapshot.GPRSGateCount, 3);
    EXPECT_EQ(snapshot.GPRSGates.size(), 3u);

    // Told to end, the thread closes the connection and its loop ends.
    Entry->Terminate();
    EXPECT_TRUE(server.WaitClosed(10s));
    Entry->WaitFor();
    EXPECT_FALSE(Entry->InProgress());
}

TEST_F(ServerExchange, PingsFiveSecondsAfterTheLastFrameEitherWayAndEveryFiveSecondsThen) {
    StartEntry();
    TServerSide server = AcceptRequest();
    ASSERT_TRUE(WaitPingFromNow()) << "the request was sent at the clock's present";

    // Quiet after the request: nothing until five seconds have passed on the clock.
    Clock.AdvanceSeconds(4.9);
    EXPECT_FALSE(server.ReadFrames(2, QuietWindow));
    Clock.AdvanceSeconds(0.2);
    ASSERT_TRUE(server.ReadFrames(2, 10s));
    EXPECT_EQ(server.CommandOf(1), 0xFFFF);
    EXPECT_EQ(server.Frames[1].size(), FrameHeaderSize) << "a ping has no data";

    // And every five seconds after that (once the viewer has noted the ping it sent; the
    // frame may reach us before that).
    ASSERT_TRUE(WaitPingFromNow());
    Clock.AdvanceSeconds(5.1);
    ASSERT_TRUE(server.ReadFrames(3, 10s));
    EXPECT_EQ(server.CommandOf(2), 0xFFFF);

    // A frame from the server counts as traffic too: the next ping is five seconds after it.
    ASSERT_TRUE(WaitPingFromNow());
    Clock.AdvanceSeconds(3);
    ASSERT_TRUE(server.Send(RowFrame(1, 1, RowOf(5))));
    ASSERT_TRUE(WaitPingFromNow());
    Clock.AdvanceSeconds(4.9);
    EXPECT_FALSE(server.ReadFrames(4, QuietWindow));
    Clock.AdvanceSeconds(0.2);
    EXPECT_TRUE(server.ReadFrames(4, 10s));
    EXPECT_EQ(server.Frames.size(), 4u);
}

TEST_F(ServerExchange, AShrunkListDropsTheConnectionAndTheNextOneReloadsEveryRow) {
    StartEntry();
    TServerSide first = AcceptRequest();
    TBytes rows;
    for (int i = 1; i <= 10; ++i) {
        Append(rows, RowFrame(10, static_cast<std::uint16_t>(i), RowOf(i)));
    }
    ASSERT_TRUE(first.Send(rows));
    ASSERT_TRUE(WaitHeld(10));

    ASSERT_TRUE(first.Send(RowFrame(9, 1, RowOf(2))));
    EXPECT_TRUE(first.WaitClosed(10s)) << "the viewer drops the connection";
    EXPECT_EQ(Entry->Progress().GPRSGateCount, -1);

    // It comes back at once (the retry pause is a minute here) and asks again.
    TServerSide second = AcceptRequest();
    rows.clear();
    for (int i = 1; i <= 9; ++i) {
        Append(rows, RowFrame(9, static_cast<std::uint16_t>(i), RowOf(i + 1)));
    }
    ASSERT_TRUE(second.Send(rows));
    ASSERT_TRUE(WaitHeld(9));
    EXPECT_EQ(+Entry->Snapshot().GPRSGates.front().IDD, 2);
    EXPECT_EQ(Entry->Progress().State, DescStateRequested);
}

TEST_F(ServerExchange, AServerThatClosesIsAskedAgainAtOnceAndTheRowsStay) {
    StartEntry();
    {
        TServerSide first = AcceptRequest();
        TBytes rows = RowFrame(2, 1, RowOf(1));
        Append(rows, RowFrame(2, 2, RowOf(2)));
        ASSERT_TRUE(first.Send(rows));
        ASSERT_TRUE(WaitHeld(2));
    } // the server closes its end
    TServerSide second = AcceptRequest();
    EXPECT_EQ(Entry->Progress().Held, 2u);
    ASSERT_TRUE(second.Send(RowFrame(2, 1, RowOf(1, 0))));
    EXPECT_TRUE(WaitUntil([&] { return Entry->Snapshot().GPRSGates[0].Use == 0; }, 10s));
    EXPECT_EQ(Entry->Progress().Held, 2u);
}

TEST_F(ServerExchange, WithoutAServerItRetriesAfterThePauseAndAStopEndsThePause) {
    // Nothing listens on the port until the test opens it.
    const std::uint16_t port = Listener.Port;
    Listener = TLoopbackListener{};
    Entry = MakeLocalServerEntry(port, std::string(HistoricAccessKey), {200, 5000});
    Entry->Start();
    ASSERT_TRUE(WaitUntil([&] { return Entry->InProgress(); }, 10s));
    EXPECT_EQ(Entry->Progress().State, DescStateConnecting);

    Listener = ListenLoopback(port);
    if (!Listener.Fd.Valid()) {
        GTEST_SKIP() << "another process took port " << port;
    }
    TServerSide server = AcceptRequest();
    EXPECT_TRUE(WaitUntil([&] { return Entry->Progress().State == DescStateRequested; }, 10s));
    server = TServerSide(TUniqueFd());
    Listener = TLoopbackListener{};

    // Now the pause after a failed connect is a minute; a stop must not wait for it.
    Entry.reset();
    Entry = MakeLocalServerEntry(port, std::string(HistoricAccessKey), {60000, 5000});
    Entry->Start();
    ASSERT_TRUE(WaitUntil([&] { return Entry->InProgress(); }, 10s));
    auto stopped = std::async(std::launch::async, [&] {
        Entry->Terminate();
        Entry->WaitFor();
    });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    stopped.wait();
    EXPECT_FALSE(Entry->InProgress());
}

TEST_F(ServerExchange, StopServerExchangesEndsEveryEntry) {
    std::vector<std::unique_ptr<TServerExchange>> entries;
    entries.push_back(
        MakeLocalServerEntry(Listener.Port, std::string(HistoricAccessKey), {60000, 5000}));
    entries.push_back(
        MakeLocalServerEntry(Listener.Port, std::string(HistoricAccessKey), {60000, 5000}));
    for (const auto& entry : entries) {
        entry->Start();
    }
    TServerSide first = AcceptRequest();
    TServerSide second = AcceptRequest();
    StopServerExchanges(entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(first.WaitClosed(10s));
    EXPECT_TRUE(second.WaitClosed(10s));
}

} // namespace
} // namespace vexa
