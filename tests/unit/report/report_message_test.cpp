// The reporter's messages and numbers: report and keep-alive bytes, the answer check, the
// day counters over the tables and the build number file.
#include "platform/clock.h"
#include "platform/file_util.h"
#include "report_fakes.h"
#include "server/report/report_message.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_folder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vexa {
namespace {

using test_support::TBytes;

// Central is the destination and External the source of every message built in this file; an
// answer is accepted only with the two swapped.
const TAddressBytes Central = {198, 51, 100, 1};
const TAddressBytes External = {203, 0, 113, 7};
const std::string Code = "0123456789ABCDEF0123456789ABCDEF";

// Builds a full report from known statistics and reads it back with the test decoder. The five
// Days entries become parameters 3 to 7, and Assembly and Port become the last two.
TEST(ReportContent, DecodesBackToTheTenParametersInOrder) {
    TReportStatistics stats;
    stats.Online = 5;
    stats.Clients = 3;
    stats.Total = 9;
    stats.Days = {1, 2, 3, 4, 5};
    stats.Assembly = 57;
    stats.Port = 10000;
    const TDateTime sent = EncodeDateTime({2024, 2, 29, 13, 45, 30, 0});
    const auto content = ReportContent(Central, External, Code, sent, stats);
    ASSERT_TRUE(content);

    const auto message = test::ReadReporterMessage(*content);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->Complete);
    EXPECT_EQ(message->Header.Destination, Central);
    EXPECT_EQ(message->Header.Source, External);
    EXPECT_EQ(message->Header.Command, 0x0005);
    EXPECT_EQ(message->Header.Parameter, 0);
    // The length field counts the data bytes plus one; the keep-alive bytes below show the same
    // rule with six data bytes and a length of seven.
    EXPECT_EQ(message->Header.Length, message->DataSize + 1);
    EXPECT_EQ(message->Code, Code);
    EXPECT_EQ(message->Time, sent);
    // The count written in the message is checked apart from how many parameters were decoded, so
    // a wrong count and a wrong list fail separately.
    EXPECT_EQ(message->DeclaredCount, 10u);

    struct TExpected {
        const char* Name;
        std::uint8_t Type;
        std::int64_t Value;
    };
    const TExpected expected[] = {
        {"Шлюзов OnLine", 1, 5},        {"Клиентов подключено", 1, 3}, {"Шлюзов всего", 1, 9},
        {"OnLine за 1 день", 1, 1},     {"OnLine за 2 дня", 1, 2},     {"OnLine за 3 дня", 1, 3},
        {"OnLine за 7 дней", 1, 4},     {"OnLine за 14 дней", 1, 5},   {"Версия Vexa", 3, 0},
        {"Порт подключения", 1, 10000},
    };
    ASSERT_EQ(message->Parameters.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const TParameter& p = message->Parameters[i];
        // Each pID equals its position, so the order in the message is the order of this table.
        EXPECT_EQ(p.pID, static_cast<std::int32_t>(i));
        EXPECT_EQ(p.pName, expected[i].Name);
        EXPECT_EQ(p.pType, expected[i].Type);
        // Only type 1 parameters are compared by value; the type 3 entry at index 8 carries text,
        // and its Value of 0 in the table is never read.
        if (p.pType == 1) {
            EXPECT_EQ(p.pInt64Value, expected[i].Value) << p.pName;
        }
    }
    // The text is built from Assembly (57), as VersionText does in the assembly test below.
    EXPECT_EQ(message->Parameters[8].pStringValue, "2.10 Сборка: 57");
}

TEST(ReportContent, KeepAliveIsTheCodeAloneWithLengthPlusOne) {
    const auto content = KeepAliveContent(Central, External, "AB");
    ASSERT_TRUE(content);
    // Command 0xFFFF and the length are little-endian. The 0x02 matches the two characters of
    // "AB", and each character takes two bytes with a zero high byte: 1 + 1 + 2 * 2 = 6 data
    // bytes, so the length field is 7.
    const TBytes expected = {
        198,  51,   100, 1, 203, 0, 113, 7, // destination, source
        0xFF, 0xFF, 0,   0,                 // command, parameter
        7,    0,    0,   0,                 // six data bytes plus one
        0x01, 0x02, 'A', 0, 'B', 0,         // the byte 1, the code as text
    };
    EXPECT_EQ(*content, expected);
}

// 255 characters is the largest text either builder accepts; at 256 both return nothing instead of
// content.
TEST(ReportContent, TextsBeyond255UnitsAreNotSent) {
    const std::string longCode(256, 'A');
    EXPECT_FALSE(KeepAliveContent(Central, External, longCode));
    // Empty statistics are enough here, because the code alone already makes the content too long.
    EXPECT_FALSE(ReportContent(Central, External, longCode, EncodeDate(2024, 1, 1), {}));
    EXPECT_TRUE(KeepAliveContent(Central, External, std::string(255, 'A')));
}

// The data bytes are never looked at. Only three things decide: the destination must be the source
// that was sent, the source must be the destination that was sent, and the command must be 0x8005.
TEST(ReportAnswer, AcceptsOnlyTheMirroredAddressesAndCommand8005) {
    struct TCase {
        TAddressBytes Destination;
        TAddressBytes Source;
        std::uint16_t Command;
        bool Accepted;
    };
    const TCase cases[] = {
        {External, Central, 0x8005, true},
        {Central, Central, 0x8005, false},   // destination is not the source sent
        {External, External, 0x8005, false}, // source is not the destination sent
        {External, Central, 0x0005, false},
        {External, Central, 0xFFFF, false},
    };
    for (const TCase& c : cases) {
        TExchangeHeader header;
        header.Destination = c.Destination;
        header.Source = c.Source;
        header.Command = c.Command;
        const TBytes data = {1, 2, 3};
        EXPECT_EQ(IsReportAnswer(BuildContent(header, data), Central, External), c.Accepted)
            << std::hex << c.Command;
    }
    // 15 bytes are one short of the 16-byte header laid out in the keep-alive test, so this
    // content is rejected before any field is read.
    const TBytes shortContent(15, 0);
    EXPECT_FALSE(IsReportAnswer(shortContent, Central, External));
}

// One TPackage is fed a stream in pieces: junk, a frame with the wrong destination, a frame with
// the right header but a broken check, then the right frame split after five bytes. Acceptance
// comes only when that last frame is complete.
TEST(ReportAnswer, StreamAcceptsOnlyWhenTheRightFrameCompletes) {
    TExchangeHeader wrong;
    wrong.Destination = {1, 2, 3, 4};
    wrong.Source = Central;
    wrong.Command = 0x8005;
    TExchangeHeader right = wrong;
    right.Destination = External;
    TBytes stream = {0x55, 0x10, 0x03}; // garbage before any frame
    const auto wrongWire = BuildPackage(BuildContent(wrong, {}));
    auto corrupt = BuildPackage(BuildContent(right, {}));
    corrupt[5] ^= 0xFF; // checksum no longer matches
    const auto rightWire = BuildPackage(BuildContent(right, TBytes{0x10}));
    stream.insert(stream.end(), wrongWire.begin(), wrongWire.end());
    stream.insert(stream.end(), corrupt.begin(), corrupt.end());
    const std::size_t beforeRight = stream.size();
    stream.insert(stream.end(), rightWire.begin(), rightWire.end());

    TPackage package;
    const std::span<const std::uint8_t> all(stream);
    // This piece holds two complete frames, and neither is accepted: one has the wrong header and
    // the other fails its check.
    EXPECT_FALSE(FeedAnswerBytes(package, all.first(beforeRight), Central, External));
    // Five bytes are not a whole frame yet; the package must keep them so that the next call can
    // complete the frame.
    EXPECT_FALSE(FeedAnswerBytes(package, all.subspan(beforeRight, 5), Central, External));
    EXPECT_TRUE(FeedAnswerBytes(package, all.subspan(beforeRight + 5), Central, External));
}

// The count is the whole days elapsed plus one. For example, 30 hours gives floor(1.25) + 1 = 2,
// exactly 24 hours gives 2, 23.9 hours gives 1, and now gives 1. A time one day ahead gives
// floor(-1) + 1 = 0.
TEST(DaysSinceDisconnect, CountsWholeDaysFromTomorrow) {
    const TDateTime now = EncodeDateTime({2024, 5, 10, 12, 0, 0, 0});
    const auto hoursAgo = [&](double h) { return now - h / 24.0; };
    EXPECT_EQ(DaysSinceDisconnect(now, hoursAgo(30)), 2);
    EXPECT_EQ(DaysSinceDisconnect(now, hoursAgo(24)), 2);
    EXPECT_EQ(DaysSinceDisconnect(now, hoursAgo(23.9)), 1);
    EXPECT_EQ(DaysSinceDisconnect(now, now), 1);
    EXPECT_EQ(DaysSinceDisconnect(now, hoursAgo(6.5 * 24)), 7);
    EXPECT_EQ(DaysSinceDisconnect(now, now + 1.0), 0);
    // Zero, NaN and infinity give no count at all; zero is the never-disconnected row in the table
    // test below.
    EXPECT_FALSE(DaysSinceDisconnect(now, 0));
    EXPECT_FALSE(DaysSinceDisconnect(now, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(DaysSinceDisconnect(now, std::numeric_limits<double>::infinity()));
}

// The shared tables are cleared before and after each test, so rows and counts from other tests in
// the same process do not leak in.
class CountStatisticsTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetTables(); }
    void TearDown() override { ResetTables(); }

    // The whole row is reset first, so only Use and DisconnectTime differ from a default row.
    static void PutRow(int r, bool use, TDateTime disconnectTime) {
        RegTable[r] = TGateDesc{};
        RegTable[r].Use = use ? 1 : 0;
        RegTable[r].DisconnectTime = disconnectTime;
    }

    const TDateTime Now = EncodeDateTime({2024, 5, 10, 12, 0, 0, 0});
};

// Counter N counts the rows with d < N. Row 4 (d = 1) enters the 2-day counter and above, and row
// 1 (d = 2) enters the 3-day counter and above, giving {0, 1, 2, 2, 2}. Online is the three rows
// in use. Total is 4 because it follows Count, even though row 3 is unused. Clients counts slots 0
// and OutSlotCount - 1 but not the spare slot.
TEST_F(CountStatisticsTest, DayCountersOnlineClientsAndTotal) {
    {
        // The guard is released at the end of this block, before the next block takes it again for
        // counting.
        TTablesGuard guard;
        PutRow(1, true, Now - 30.0 / 24); // d = 2: the 3-, 7- and 14-day counters
        PutRow(2, true, 0);               // connected, never disconnected: none
        PutRow(3, false, Now - 1.0 / 24); // not connected: not counted at all
        PutRow(4, true, Now - 1.0 / 24);  // d = 1: all but the 1-day counter
        PutRow(5, true, Now - 1.0 / 24);  // beyond Count: ignored
        SetCount(4);
        SocketsOut[0].Use = true;
        SocketsOut[OutSlotCount - 1].Use = true;
        SocketsOut[OutSlotCount].Use = true; // the spare slot is never handed out
    }
    TReportStatistics stats;
    {
        TTablesGuard guard;
        // CountStatistics is called while holding the guard; CollectStatistics, the locked variant
        // below, is called without one.
        stats = CountStatistics(Now);
    }
    EXPECT_EQ(stats.Online, 3);
    EXPECT_EQ(stats.Clients, 2);
    EXPECT_EQ(stats.Total, 4);
    const std::array<std::int64_t, 5> days = {0, 1, 2, 2, 2};
    EXPECT_EQ(stats.Days, days);

    // The locked variant sees the same.
    const TReportStatistics locked = CollectStatistics(Now);
    EXPECT_EQ(locked.Online, stats.Online);
    EXPECT_EQ(locked.Days, stats.Days);
}

TEST(AssemblyNumber, FirstLineOfTheFileOrZero) {
    test_support::TTempFolder folder;
    const auto file = folder / "Assembly.bin";
    EXPECT_EQ(ReadAssemblyNumber(file), 0); // missing
    EXPECT_EQ(VersionText(ReadAssemblyNumber(file)), "2.10 Сборка: 0");
    struct TCase {
        const char* Text;
        int Number;
    };
    // The number comes from the first line with spaces and line ends trimmed. A negative number,
    // text, an empty file and a value too big for int all give 0, the same as a missing file.
    const TCase cases[] = {
        {"57", 57}, {"57\r\n", 57}, {" 12 \nsecond line", 12}, {"-3\r\n", 0},
        {"abc", 0}, {"", 0},        {"99999999999999", 0},
    };
    for (const TCase& c : cases) {
        ASSERT_TRUE(WriteFileAtomic(file, std::string_view(c.Text)));
        EXPECT_EQ(ReadAssemblyNumber(file), c.Number) << c.Text;
    }
    ASSERT_TRUE(WriteFileAtomic(file, std::string_view("57\r\n")));
    EXPECT_EQ(VersionText(ReadAssemblyNumber(file)), "2.10 Сборка: 57");
}

} // namespace
} // namespace vexa
