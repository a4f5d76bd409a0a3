// The log senders: what the first pass sends, changed rows after a display tick, the
// 40-entry limit, entries freed by closing peers, the silence limit of a peer that stops
// reading, Stop() against a blocked send, and rows copied whole while others change them.
#include "common/exchange_codec.h"
#include "common/package.h"
#include "server/core/server_state.h"
#include "server/logs/log_sender.h"
#include "server/tables/change_marks.h"
#include "server/tables/compaction.h"
#include "tests/support/bytes.h"
#include "tests/support/wait_until.h"
#include "tests/unit/tables/tables_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using test_support::Le16;
using test_support::TBytes;
using test_support::WaitUntil;

constexpr auto Refresh = 50ms;
// Several refresh intervals: long enough for any pass that was due to have sent.
constexpr auto Quiet = 300ms;
constexpr auto Generous = 10s;

int PendingBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// One row message as the peer received it.
struct TRowFrame {
    TExchangeHeader Header;
    std::size_t DataSize = 0;
    TGateRowMessage Message;
};

TRowFrame ParseRowFrame(const TBytes& content) {
    TRowFrame frame;
    const auto view = SplitContent(content);
    EXPECT_TRUE(view.has_value());
    if (!view) {
        return frame;
    }
    frame.Header = view->Header;
    frame.DataSize = view->Data.size();
    const auto message = DecodeGateRowMessage(view->Data);
    EXPECT_TRUE(message.has_value());
    if (message) {
        frame.Message = *message;
    }
    return frame;
}

// The viewer's side of a connection: checked frames out of the byte stream.
class TFrameReader {
  public:
    explicit TFrameReader(int fd) : Fd(fd) {}

    // Reads until `want` frames in all have come, the stream ended or `deadline` passed.
    std::size_t ReadUntil(std::size_t want, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::uint8_t buffer[4096];
        while (Frames.size() < want && !Ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd pfd{Fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                Receiver.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                              [this](std::span<const std::uint8_t> content) {
                                  Frames.emplace_back(content.begin(), content.end());
                              });
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                Ended = true;
            }
        }
        return Frames.size();
    }
    // No further frame within `quiet` (the stream may stay open).
    bool NothingMoreWithin(std::chrono::milliseconds quiet) {
        const std::size_t before = Frames.size();
        return ReadUntil(before + 1, quiet) == before;
    }
    // Reads (and keeps) everything until the sender's end of the stream.
    bool ReadToEnd(std::chrono::milliseconds deadline) {
        ReadUntil(static_cast<std::size_t>(-1), deadline);
        return Ended;
    }

    std::vector<TBytes> Frames;
    bool Ended = false;

  private:
    int Fd;
    TPackage Receiver;
};

class LogSenderTest : public TTablesTest {
  protected:
    void SetUp() override {
        TTablesTest::SetUp();
        ResetChangeMaps();
        SetServerIP("10.20.30.40");
        Senders = std::make_unique<TLogSenders>(Refresh);
        ASSERT_TRUE(Senders->Start());
    }
    void TearDown() override {
        // The senders use the tables: they end before the tables are cleared.
        Senders.reset();
        ResetChangeMaps();
        SetServerIP("0.0.0.0");
        TTablesTest::TearDown();
    }

    // Rows 1..n: number and grid line of each.
    struct TRowSetup {
        std::int64_t IDD;
        std::uint16_t Row;
    };
    static void PutRows(const std::vector<TRowSetup>& rows) {
        TTablesGuard guard;
        int r = 0;
        for (const TRowSetup& setup : rows) {
            ++r;
            RegTable[r] = TGateDesc{};
            SetRowIDD(r, setup.IDD);
            RegTable[r].Row = setup.Row;
            RegTable[r].RSSI = static_cast<std::uint8_t>(r);
            RegTable[r].Info2.Assign("row " + std::to_string(r));
        }
        SetCount(r);
    }
    // Rows 1..n with numbers 0x1000 + r on their own lines.
    static void PutNumberedRows(int n) {
        std::vector<TRowSetup> rows;
        for (int r = 1; r <= n; ++r) {
            rows.push_back({0x1000 + r, static_cast<std::uint16_t>(r)});
        }
        PutRows(rows);
    }
    static TBytes RowBytes(int r) {
        TTablesGuard guard;
        const auto bytes = GateDescToBytes(RegTable[r]);
        return TBytes(bytes.begin(), bytes.end());
    }

    // As the registration handler calls it, with TablesLock released. The pair's local end
    // belongs to the sender when this returns true.
    static bool Take(TSocketPair& pair) {
        const bool taken = TakeLogSender(pair.Local());
        if (taken) {
            pair.HandLocal();
        }
        return taken;
    }

    // A local end that holds only a few frames, so that a long list blocks the sender.
    static void ShrinkSendBuffer(TSocketPair& pair) {
        const int size = 4096;
        ::setsockopt(pair.Local(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // Waits until the sender has filled the socket and makes no more progress.
    static bool WaitUntilBlocked(TSocketPair& pair) {
        int last = -1;
        return WaitUntil(
            [&] {
                const int now = PendingBytes(pair.Peer());
                const bool stable = now > 0 && now == last;
                last = now;
                return stable;
            },
            Generous);
    }

    std::unique_ptr<TLogSenders> Senders;
};

TEST_F(LogSenderTest, FirstPassSendsRowsWithNumberAndLine) {
    PutRows({{5, 1}, {0, 2}, {7, 3}});
    TSocketPair pair;
    ASSERT_TRUE(Take(pair));
    EXPECT_TRUE(Senders->Active(0));

    TFrameReader reader(pair.Peer());
    ASSERT_EQ(reader.ReadUntil(2, Generous), 2u);
    const std::uint16_t expectedIndex[] = {1, 3};
    for (std::size_t i = 0; i < 2; ++i) {
        const TRowFrame frame = ParseRowFrame(reader.Frames[i]);
        EXPECT_EQ(frame.Header.Destination, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
        EXPECT_EQ(frame.Header.Source, (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
        EXPECT_EQ(frame.Header.Command, 0x8101);
        EXPECT_EQ(frame.Header.Parameter, 0);
        EXPECT_EQ(frame.Header.Length, 354u);
        EXPECT_EQ(frame.DataSize, 354u);
        EXPECT_EQ(Le16(reader.Frames[i], 16), 1) << "the leading value of the data";
        EXPECT_EQ(frame.Message.Count, 3) << "Count, not the number of rows sent";
        EXPECT_EQ(frame.Message.Index, expectedIndex[i]);
        const auto sent = GateDescToBytes(frame.Message.Row);
        EXPECT_EQ(TBytes(sent.begin(), sent.end()), RowBytes(expectedIndex[i]));
    }
    EXPECT_TRUE(reader.NothingMoreWithin(Quiet)) << "row 2 has no number; nothing changed";
}

TEST_F(LogSenderTest, SkipsRowsWithoutPositiveNumberOrLineAndFallsBackToLoopbackSource) {
    // A negative number and a row without a grid line are not sent either.
    PutRows({{-3, 1}, {9, 0}, {4, 3}});
    struct TCase {
        const char* ServerAddress;
        std::array<std::uint8_t, 4> Source;
    };
    const TCase cases[] = {
        {"192.168.0.7", {192, 168, 0, 7}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"not found", {127, 0, 0, 1}},
        {"10.1.2", {127, 0, 0, 1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ServerAddress);
        SetServerIP(c.ServerAddress);
        TSocketPair pair;
        ASSERT_TRUE(Take(pair));
        TFrameReader reader(pair.Peer());
        ASSERT_EQ(reader.ReadUntil(1, Generous), 1u);
        const TRowFrame frame = ParseRowFrame(reader.Frames[0]);
        EXPECT_EQ(frame.Header.Source, c.Source);
        EXPECT_EQ(frame.Message.Index, 3);
        EXPECT_EQ(frame.Message.Count, 3);
        EXPECT_TRUE(reader.NothingMoreWithin(Quiet));
        pair.ClosePeer();
        ASSERT_TRUE(WaitUntil([&] { return Senders->ActiveCount() == 0; }, Generous));
    }
}

TEST_F(LogSenderTest, RowChangedByADisplayTickIsSentOnceWithItsLatestContent) {
    PutRows({{5, 1}, {7, 2}, {8, 3}});
    TSocketPair pair;
    ASSERT_TRUE(Take(pair));
    TFrameReader reader(pair.Peer());
    ASSERT_EQ(reader.ReadUntil(3, Generous), 3u);

    {
        // Two changes within one hold of the lock: the sender sees them as one.
        TTablesGuard guard;
        TCompactionState tick;
        tick.LineCount = 3;
        RegTable[2].RSSI = 77;
        RegTable[2].Change = 1;
        CompactRegTable(tick);
        RegTable[2].RSSI = 78;
        RegTable[2].Change = 1;
        CompactRegTable(tick);
    }
    ASSERT_EQ(reader.ReadUntil(4, Generous), 4u);
    const TRowFrame frame = ParseRowFrame(reader.Frames[3]);
    EXPECT_EQ(frame.Message.Index, 2);
    EXPECT_EQ(+frame.Message.Row.RSSI, 78);
    EXPECT_TRUE(reader.NothingMoreWithin(Quiet)) << "sent once; rows 1 and 3 did not change";
}

TEST_F(LogSenderTest, FortyFirstTakeFailsAndLeavesTheDescriptorToTheCaller) {
    std::vector<std::unique_ptr<TSocketPair>> pairs;
    for (int i = 0; i < LogSenderCount; ++i) {
        pairs.push_back(std::make_unique<TSocketPair>());
        ASSERT_TRUE(Take(*pairs.back())) << "entry " << i;
    }
    EXPECT_EQ(Senders->ActiveCount(), LogSenderCount);

    TSocketPair extra;
    EXPECT_FALSE(Take(extra));
    ASSERT_TRUE(IsOpen(extra.Local()));
    const std::uint8_t byte = 0x5A;
    EXPECT_EQ(::send(extra.Local(), &byte, 1, MSG_NOSIGNAL), 1) << "still the caller's socket";
    std::uint8_t got = 0;
    EXPECT_EQ(::recv(extra.Peer(), &got, 1, 0), 1);
    EXPECT_EQ(got, byte);
    EXPECT_EQ(Senders->ActiveCount(), LogSenderCount);
}

TEST_F(LogSenderTest, PeerThatClosesFreesItsEntryForTheNextConnection) {
    PutRows({{5, 1}});
    auto first = std::make_unique<TSocketPair>();
    ASSERT_TRUE(Take(*first));
    TSocketPair second;
    ASSERT_TRUE(Take(second));
    EXPECT_TRUE(Senders->Active(1));

    first->ClosePeer();
    ASSERT_TRUE(WaitUntil([&] { return !Senders->Active(0); }, Generous));
    EXPECT_TRUE(Senders->Active(1)) << "the other connection goes on";

    TSocketPair third;
    ASSERT_TRUE(Take(third));
    EXPECT_TRUE(Senders->Active(0)) << "the freed entry is the first free one";
    TFrameReader reader(third.Peer());
    ASSERT_EQ(reader.ReadUntil(1, Generous), 1u) << "a reused entry starts with the whole list";
    EXPECT_EQ(ParseRowFrame(reader.Frames[0]).Message.Index, 1);
}

TEST_F(LogSenderTest, FullSocketDeliversEveryRowOnceInOrder) {
    constexpr int RowCount = 1000;
    PutNumberedRows(RowCount);
    TSocketPair pair;
    ShrinkSendBuffer(pair);
    ASSERT_TRUE(Take(pair));
    ASSERT_TRUE(WaitUntilBlocked(pair));

    TFrameReader reader(pair.Peer());
    ASSERT_EQ(reader.ReadUntil(RowCount, 30s), static_cast<std::size_t>(RowCount));
    for (int i = 0; i < RowCount; ++i) {
        const TRowFrame frame = ParseRowFrame(reader.Frames[static_cast<std::size_t>(i)]);
        ASSERT_EQ(frame.Message.Index, i + 1);
        ASSERT_EQ(+frame.Message.Row.IDD, 0x1000 + i + 1);
    }
    EXPECT_TRUE(reader.NothingMoreWithin(Quiet));
    EXPECT_TRUE(Senders->Active(0));
}

TEST_F(LogSenderTest, PeerThatStopsReadingIsDroppedAtTheSilenceLimitUnlessItTalks) {
    PutNumberedRows(1000);
    TSocketPair pair;
    ShrinkSendBuffer(pair);
    ASSERT_TRUE(Take(pair));
    ASSERT_TRUE(WaitUntilBlocked(pair));

    Clock.AdvanceSeconds(100);
    const std::uint8_t ping[] = {1, 2, 3};
    ASSERT_EQ(::send(pair.Peer(), ping, sizeof ping, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(WaitUntil([&] { return PendingBytes(pair.Local()) == 0; }, Generous))
        << "a blocked sender still reads what the peer says";

    // 200 s since the last row went out, 100 s since the peer spoke.
    Clock.AdvanceSeconds(100);
    EXPECT_FALSE(WaitUntil([&] { return !Senders->Active(0); }, Quiet));

    // Now silent for longer than the limit, counted from the ping or, should the sender have
    // taken the time of the ping only after the clock moved on, from then.
    Clock.AdvanceSeconds(125);
    ASSERT_TRUE(WaitUntil([&] { return !Senders->Active(0); }, Generous));
    TFrameReader reader(pair.Peer());
    EXPECT_TRUE(reader.ReadToEnd(Generous)) << "the sender closed its end";
}

TEST_F(LogSenderTest, IdlePeerPastItsDeadlineStaysConnected) {
    PutRows({{5, 1}});
    TSocketPair pair;
    ASSERT_TRUE(Take(pair));
    TFrameReader reader(pair.Peer());
    ASSERT_EQ(reader.ReadUntil(1, Generous), 1u);

    // Nothing to send and nothing received: an open connection is kept.
    Clock.AdvanceSeconds(3600);
    EXPECT_TRUE(reader.NothingMoreWithin(Quiet));
    EXPECT_TRUE(Senders->Active(0));
    EXPECT_FALSE(reader.Ended);
}

TEST_F(LogSenderTest, StopEndsABlockedSenderAndRefusesNewConnections) {
    PutNumberedRows(1000);
    TSocketPair pair;
    ShrinkSendBuffer(pair);
    ASSERT_TRUE(Take(pair));
    TSocketPair second; // blocked as well: it never reads either
    ASSERT_TRUE(Take(second));
    ASSERT_TRUE(WaitUntilBlocked(pair));

    auto stopped = std::async(std::launch::async, [this] { Senders->Stop(); });
    if (stopped.wait_for(Generous) != std::future_status::ready) {
        // Lets the senders go, so that the failure does not hang the test.
        pair.ClosePeer();
        second.ClosePeer();
        FAIL() << "a peer that never reads must not hold Stop()";
    }
    EXPECT_EQ(Senders->ActiveCount(), 0);
    {
        TTablesGuard guard;
        EXPECT_FALSE(ChangeMapActive(0));
        EXPECT_FALSE(ChangeMapActive(1));
    }
    TFrameReader reader(pair.Peer());
    EXPECT_TRUE(reader.ReadToEnd(Generous));

    TSocketPair late;
    EXPECT_FALSE(Take(late));
    EXPECT_TRUE(IsOpen(late.Local()));
}

TEST_F(LogSenderTest, RowsAreCopiedWholeWhileTheyChange) {
    // Every write keeps RSSI equal to the low byte of TrafficIn within one hold of the lock,
    // as the synchronisation thread writes a row; a message may show either state, never a
    // mixture.
    PutNumberedRows(50);
    {
        TTablesGuard guard;
        for (int r = 1; r <= 50; ++r) {
            RegTable[r].TrafficIn = static_cast<std::uint32_t>(r);
            RegTable[r].RSSI = static_cast<std::uint8_t>(r);
        }
    }
    TSocketPair pair;
    ASSERT_TRUE(Take(pair));
    TFrameReader reader(pair.Peer());

    constexpr std::uint32_t Rounds = 150;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        TCompactionState tick;
        tick.LineCount = 50;
        for (std::uint32_t round = 1; round <= Rounds; ++round) {
            {
                TTablesGuard guard;
                for (int r = 1; r <= 50; ++r) {
                    RegTable[r].TrafficIn = round * 1000 + static_cast<std::uint32_t>(r);
                    RegTable[r].RSSI = static_cast<std::uint8_t>(RegTable[r].TrafficIn & 0xFF);
                    RegTable[r].Change = 1;
                }
                CompactRegTable(tick);
            }
            std::this_thread::sleep_for(1ms);
        }
        done = true;
    });
    while (!done) {
        reader.ReadUntil(reader.Frames.size() + 1, 100ms);
    }
    writer.join();
    const auto lastTraffic = [&] {
        return reader.Frames.empty() ? 0u
                                     : +ParseRowFrame(reader.Frames.back()).Message.Row.TrafficIn;
    };
    constexpr std::uint32_t FinalTraffic = Rounds * 1000 + 50;
    ASSERT_TRUE(WaitUntil(
        [&] {
            reader.ReadUntil(reader.Frames.size() + 1, 50ms);
            return lastTraffic() == FinalTraffic;
        },
        Generous))
        << "the last state of the last row arrives";

    ASSERT_GT(reader.Frames.size(), 50u);
    for (const TBytes& content : reader.Frames) {
        const TGateDesc row = ParseRowFrame(content).Message.Row;
        ASSERT_EQ(+row.RSSI, static_cast<int>(row.TrafficIn & 0xFF));
    }
}

} // namespace
} // namespace vexa::test
