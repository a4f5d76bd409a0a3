// The viewer's copy of a server's rows, fed with recorded row messages and no thread:
// replacement in place, first-arrival order, the resets when the server's list shrank,
// and the frames that must change nothing.
#include "common/access_key.h"
#include "platform/clock.h"
#include "tests/support/viewer_frames.h"
#include "viewer/exchange/exchange_lock.h"
#include "viewer/exchange/server_exchange.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>
#include <random>

namespace vexa {
namespace {

using namespace viewer_test;

// Collects each row's IDD in the order the snapshot holds the rows, so a test can compare that
// order with the order in which the numbers first arrived.
std::vector<std::int64_t> NumbersOf(const TExchangeSnapshot& snapshot) {
    std::vector<std::int64_t> numbers;
    for (const TGateDesc& row : snapshot.GPRSGates) {
        const std::int64_t idd = row.IDD; // packed: copied before it is bound
        numbers.push_back(idd);
    }
    return numbers;
}

class ExchangeRows : public ::testing::Test {
  protected:
    // Every test starts with both change flags cleared, so any later check of them sees only what
    // that test's frames did.
    void SetUp() override {
        TreeChanged = false;
        GridChanged = false;
    }

    // Holds rows 1..n (numbers 1..n) of a server whose Count is `count`.
    void Hold(int n, std::uint16_t count) {
        // Every frame carries the same count and row position i with number i. The assertion on
        // Held then confirms that each of the n rows was stored as a separate row.
        for (int i = 1; i <= n; ++i) {
            ASSERT_TRUE(Entry.FeedBytes(RowFrame(count, static_cast<std::uint16_t>(i), RowOf(i))));
        }
        ASSERT_EQ(Entry.Progress().Held, static_cast<std::size_t>(n));
    }

    // Shared by the fixture's tests. The table-driven tests build their own entry for each case,
    // so rows held by one case never reach the next.
    TServerExchange Entry{"127.0.0.1", 10000, std::string(HistoricAccessKey)};
};

TEST_F(ExchangeRows, RowsKeepFirstArrivalOrderAndAHeldNumberIsReplacedInPlace) {
    // Numbers arrive in no particular order, as a server lists them in its own row order.
    std::vector<std::int64_t> numbers(300);
    // The fixed seed 7 keeps the shuffled order the same on every run. A failure can then be
    // reproduced.
    std::iota(numbers.begin(), numbers.end(), 0x30000001);
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
    const auto count = static_cast<std::uint16_t>(numbers.size());
    TBytes stream;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        Append(stream, RowFrame(count, static_cast<std::uint16_t>(i + 1), RowOf(numbers[i])));
    }
    // All 300 frames go in as one read. exchange(false) checks the flag and clears it at once, so
    // the check after the replacements proves that they set it again.
    ASSERT_TRUE(Entry.FeedBytes(stream));
    EXPECT_TRUE(GridChanged.exchange(false));

    // Every seventh gateway goes offline: its row changes where it stands.
    for (std::size_t i = 0; i < numbers.size(); i += 7) {
        // ProcessingPackage takes the checked content without its framing. The indices 0, 7, ...,
        // 294 touch 43 rows, and each is a number already held, so each must come back as Stored.
        ASSERT_EQ(Entry.ProcessingPackage(RowContent(count, static_cast<std::uint16_t>(i + 1),
                                                     RowOf(numbers[i], 0, "changed"))),
                  TPackageResult::Stored);
    }
    const TExchangeSnapshot snapshot = Entry.Snapshot();
    EXPECT_EQ(snapshot.GPRSGateCount, count);
    EXPECT_EQ(NumbersOf(snapshot), numbers);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const TGateDesc& row = snapshot.GPRSGates[i];
        const bool changed = i % 7 == 0;
        // The unary plus prints the byte as a number if the check fails.
        EXPECT_EQ(+row.Use, changed ? 0 : 1) << i;
        EXPECT_EQ(row.ID.Str(), changed ? "changed" : "") << i;
        // PositionOf must still give the original index after the replacements. This shows that
        // storing a held number rewrites its row without moving it.
        EXPECT_EQ(Entry.PositionOf(numbers[i]), i);
    }
    EXPECT_TRUE(Entry.IndexConsistent());
    EXPECT_TRUE(GridChanged.load());
}

TEST_F(ExchangeRows, AllSixtyFourBitsOfTheNumberTellRowsApart) {
    // The two numbers differ only in bit 40. If the number were cut to 32 bits, the second row
    // would replace the first and the list would hold one row, not two.
    const std::int64_t low = 0x12345678;
    const std::int64_t high = low | (std::int64_t{1} << 40);
    ASSERT_TRUE(Entry.FeedBytes(RowFrame(2, 1, RowOf(low))));
    ASSERT_TRUE(Entry.FeedBytes(RowFrame(2, 2, RowOf(high))));
    EXPECT_EQ(NumbersOf(Entry.Snapshot()), (std::vector<std::int64_t>{low, high}));
}

// What a row message does to a list of `held` rows (numbers 1..held, Count `heldCount`).
struct TCountCase {
    const char* Name;
    int Held;
    std::uint16_t Count;
    // Each case first loads rows 1..Held through messages whose count is Held, then applies one
    // message with this Count and Number at position 1.
    std::int64_t Number; // of the row in the message
    TPackageResult Result;
    // -1 is what the entry reports after a reset, when the server's count is no longer known.
    std::int32_t GateCount; // GPRSGateCount afterwards
    std::size_t HeldAfter;
};

TEST_F(ExchangeRows, TheCountOfEachMessageDecidesBetweenStoringAndReloading) {
    const TCountCase cases[] = {
        {"fewer rows on the server than held", 10, 9, 3, TPackageResult::Reset, -1, 0},
        {"a held row, same count", 3, 3, 2, TPackageResult::Stored, 3, 3},
        {"a new row, the count grew with it", 3, 4, 4, TPackageResult::Stored, 4, 4},
        {"a new number but no room for it: a row went away", 3, 3, 9, TPackageResult::Reset, -1, 0},
        {"an empty list, nothing held", 0, 0, 5, TPackageResult::Stored, 0, 0},
        {"an empty list while rows are held", 3, 0, 2, TPackageResult::Reset, -1, 0},
        {"the first row of a list of 40000", 0, 40000, 1, TPackageResult::Stored, 40000, 1},
    };
    for (const TCountCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh entry for each case, so the held rows and the count start from exactly Held.
        TServerExchange entry{"127.0.0.1", 10000, std::string(HistoricAccessKey)};
        for (int i = 1; i <= c.Held; ++i) {
            ASSERT_EQ(entry.ProcessingPackage(RowContent(static_cast<std::uint16_t>(c.Held),
                                                         static_cast<std::uint16_t>(i), RowOf(i))),
                      TPackageResult::Stored);
        }
        // Cleared after loading, so the flag checks below see only the message under test.
        TreeChanged = false;
        GridChanged = false;
        // In the second case, 3 rows are held with count 3 and number 2 is already held, so it is
        // stored in place. In the fourth case, number 9 is new but 3 rows already fill a count of
        // 3, so the list must be reset.
        EXPECT_EQ(entry.ProcessingPackage(RowContent(c.Count, 1, RowOf(c.Number))), c.Result);
        const TExchangeProgress progress = entry.Progress();
        EXPECT_EQ(progress.GPRSGateCount, c.GateCount);
        EXPECT_EQ(progress.Held, c.HeldAfter);
        EXPECT_TRUE(entry.IndexConsistent());
        // Every case ends in Stored or Reset, and both are expected to raise TreeChanged.
        EXPECT_TRUE(TreeChanged.load()) << "the progress display follows the count";
        if (c.Result == TPackageResult::Reset) {
            EXPECT_TRUE(GridChanged.load()) << "the emptied grid is redrawn";
            // A reset also clears the number index, not just the rows.
            EXPECT_FALSE(entry.PositionOf(c.Number).has_value());
        }
    }
}

TEST_F(ExchangeRows, AResetDropsTheRestOfTheReadAndTheReloadFillsTheListAgain) {
    Hold(10, 10);
    // The server's list lost a row: the reset frame and one more in the same read.
    TBytes read = RowFrame(9, 1, RowOf(1));
    Append(read, RowFrame(9, 2, RowOf(2)));
    // FeedBytes returns false when a frame triggers a reset. The frame after it in the same read
    // (number 2) must not be stored.
    EXPECT_FALSE(Entry.FeedBytes(read)) << "the connection must be dropped";
    const TExchangeSnapshot empty = Entry.Snapshot();
    EXPECT_TRUE(empty.GPRSGates.empty()) << "nothing after the reset frame is stored";
    EXPECT_EQ(empty.GPRSGateCount, -1);
    EXPECT_TRUE(Entry.IndexConsistent());

    // The next connection brings the 9 rows the server now has.
    for (int i = 1; i <= 9; ++i) {
        // The reload stores numbers 2..10 at positions 1..9 under count 9. They are kept in
        // arrival order, and the count becomes known again.
        ASSERT_TRUE(Entry.FeedBytes(RowFrame(9, static_cast<std::uint16_t>(i), RowOf(i + 1))));
    }
    const TExchangeSnapshot reloaded = Entry.Snapshot();
    EXPECT_EQ(reloaded.GPRSGateCount, 9);
    EXPECT_EQ(NumbersOf(reloaded), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ExchangeRows, FramesThatAreNoRowMessageForUsChangeNothing) {
    Hold(2, 2);
    const TGateDesc offline = RowOf(1, 0);
    // Dropping one byte makes the content one byte shorter than a full row message.
    TBytes shortData = RowContent(2, 1, offline);
    shortData.pop_back();
    const struct {
        const char* Name;
        TBytes Content;
    } cases[] = {
        {"the request command", RowContent(2, 1, offline, 0x0101)},
        {"a ping", RowContent(2, 1, offline, 0xFFFF)},
        {"another answer", RowContent(2, 1, offline, 0x8102)},
        {"first word 0", RowContent(2, 1, offline, 0x8101, 0)},
        {"first word 2", RowContent(2, 1, offline, 0x8101, 2)},
        {"first word 0x0100", RowContent(2, 1, offline, 0x8101, 0x0100)},
        {"one byte short of a row", shortData},
        {"a header alone", BuildContent(MakeHeader("127.0.0.1", "127.0.0.1", 0x8101, 0), {})},
        // A count that would empty the list must not act either when it is not a row message.
        {"a shrinking count under another command", RowContent(1, 1, offline, 0x8005)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case is checked twice: directly as content, and wrapped into a wire frame and fed
        // as bytes. Here FeedBytes must return true, so the connection stays open.
        EXPECT_EQ(Entry.ProcessingPackage(c.Content), TPackageResult::Ignored);
        EXPECT_TRUE(Entry.FeedBytes(BuildPackage(c.Content)));
        const TExchangeSnapshot snapshot = Entry.Snapshot();
        EXPECT_EQ(snapshot.GPRSGateCount, 2);
        ASSERT_EQ(snapshot.GPRSGates.size(), 2u);
        // Every case carries row 1 with Use 0. Use staying 1 proves the offline row was not
        // stored.
        EXPECT_EQ(+snapshot.GPRSGates[0].Use, 1);
    }
}

TEST_F(ExchangeRows, DamagedFramesAreDroppedAndTheNextGoodOneIsTaken) {
    const TBytes good = RowFrame(3, 1, RowOf(77));
    // Builds a valid frame for row 66 and flips the lowest bit of one byte, chosen by offset.
    auto flipped = [&](std::size_t at) {
        TBytes bytes = RowFrame(3, 2, RowOf(66));
        bytes[at] ^= 0x01;
        return bytes;
    };
    const TBytes wire = RowFrame(3, 2, RowOf(66));
    // The two bytes are spliced in at offset 40 of an otherwise valid frame, with the rest of the
    // frame following unchanged.
    TBytes badEscape(wire.begin(), wire.begin() + 40);
    Append(badEscape, {0x10, 0x41});
    Append(badEscape, TBytes(wire.begin() + 40, wire.end()));
    // Drops the frame's last two bytes, so the frame never finishes.
    const TBytes unfinished(wire.begin(), wire.end() - 2);
    // Too short for a header and a checksum, even with a checksum that fits it.
    const TBytes tiny = BuildPackage(TBytes{127, 0, 0, 1, 127, 0, 0, 1, 0x01, 0x81, 0, 0, 0, 0, 0});
    const struct {
        const char* Name;
        TBytes Damaged;
    } cases[] = {
        {"checksum byte flipped", flipped(wire.size() - 3)},
        {"row byte flipped", flipped(200)},
        {"count byte flipped", flipped(20)},
        {"foreign escape inside", badEscape},
        {"no end code", unfinished},
        {"shorter than 18 bytes", tiny},
        {"no start code", TBytes(wire.begin() + 2, wire.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerExchange entry{"127.0.0.1", 10000, std::string(HistoricAccessKey)};
        // The damaged bytes come first and a good frame for row 77 follows in the same stream.
        // Holding only 77 with count 3 shows that the damaged frame stored nothing and the
        // receiver found the next frame.
        TBytes stream = c.Damaged;
        Append(stream, good);
        EXPECT_TRUE(entry.FeedBytes(stream));
        const TExchangeSnapshot snapshot = entry.Snapshot();
        EXPECT_EQ(NumbersOf(snapshot), std::vector<std::int64_t>{77});
        EXPECT_EQ(snapshot.GPRSGateCount, 3);
    }
}

TEST_F(ExchangeRows, FramesSplitAnywhereAreTakenWhole) {
    TBytes stream;
    for (int i = 1; i <= 5; ++i) {
        Append(stream, RowFrame(5, static_cast<std::uint16_t>(i), RowOf(0x10101010 + i)));
    }
    // A piece of 1 splits every frame at every byte. Pieces of 7 and 1024 cut the stream at other
    // offsets.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1024}}) {
        SCOPED_TRACE(piece);
        TServerExchange entry{"127.0.0.1", 10000, std::string(HistoricAccessKey)};
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece takes only what is left of the stream, so the subspan never runs past
            // its end.
            const std::size_t n = std::min(piece, stream.size() - at);
            ASSERT_TRUE(entry.FeedBytes(std::span<const std::uint8_t>(stream).subspan(at, n)));
        }
        // Each call must accept its piece. All five rows are held only if the frames were rebuilt
        // whole across the calls.
        EXPECT_EQ(entry.Progress().Held, 5u);
    }
}

TEST_F(ExchangeRows, AnEntryToldToEndTakesNoMoreRows) {
    // After Terminate, even a valid row message is ignored and the count stays unknown.
    Entry.Terminate();
    EXPECT_EQ(Entry.ProcessingPackage(RowContent(1, 1, RowOf(5))), TPackageResult::Ignored);
    EXPECT_EQ(Entry.Progress().GPRSGateCount, -1);
}

TEST_F(ExchangeRows, EveryCheckedFrameMovesThePingFiveSecondsAhead) {
    // A fixed clock, so the ping time can be compared exactly with a value computed from Now().
    TFixedClock clock(45000.5);
    SetClock(&clock);
    // A row message and a ping command (0xFFFF) both count as a checked frame.
    for (const TBytes& content : {RowContent(1, 1, RowOf(5)), RowContent(1, 1, RowOf(5), 0xFFFF)}) {
        clock.AdvanceSeconds(11);
        Entry.ProcessingPackage(content);
        // The clock moves 11 seconds before each frame, so a ping time left over from the previous
        // frame would not match.
        EXPECT_DOUBLE_EQ(Entry.PingDT(), clock.Now() + SecondsToDays(5));
    }
    // A damaged frame is not a frame received.
    const TDateTime before = Entry.PingDT();
    TBytes damaged = RowFrame(1, 1, RowOf(5));
    // Flipping every bit of byte 30 makes the frame fail its check. The 3 seconds added next would
    // change the ping time if this frame counted.
    damaged[30] ^= 0xFF;
    clock.AdvanceSeconds(3);
    Entry.FeedBytes(damaged);
    EXPECT_DOUBLE_EQ(Entry.PingDT(), before);
    // Clears the global clock before the local fixed clock goes out of scope.
    SetClock(nullptr);
}

} // namespace
} // namespace vexa
