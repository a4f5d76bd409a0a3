// A row marked "D000" in the table file leaves the list at the server's next display tick;
// the rows below it move up one line and take their minute entries with them, so the daily
// minute file written at the stop still shows each gateway's own minutes.
#include "platform/clock.h"
#include "platform/file_util.h"
#include "server/tables/table_file.h"
#include "tests/support/server_process.h"
#include "tests/support/table_file_reader.h"

#include <gtest/gtest.h>
#include <iterator>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TEST(TableCompaction, RowMarkedD000VanishesAndTheRowsBelowMoveUpWithTheirMinutes) {
    // Four offline rows; the second carries the deletion mark. Each row's minute entry has a
    // pattern of its own in the first word of today's map.
    constexpr std::int64_t Numbers[] = {0x30000101, 0x30000102, 0x30000103, 0x30000104};
    TRowImage rows(RowTotal);
    TMinuteImage minutes(RowTotal);
    const int count = static_cast<int>(std::size(Numbers));
    for (int r = 1; r <= count; ++r) {
        TGateDesc& row = rows[static_cast<std::size_t>(r)];
        row.IDD = Numbers[r - 1];
        row.Ver = 11;
        row.Row = static_cast<std::uint16_t>(r);
        row.Disconnect = 1;
        row.Info2.Assign("note " + std::to_string(r));
        minutes[static_cast<std::size_t>(r)].IDD = Numbers[r - 1];
        minutes[static_cast<std::size_t>(r)].Minutes[0] = 0x1111u * static_cast<unsigned>(r);
    }
    rows[2].ID.Assign("D000");
    rows[0].Row = static_cast<std::uint16_t>(count);

    TServerOptions options;
    options.Environment = {"VEXA_SAVE_PERIOD_MS=100"};
    TServerProcess server(options);
    ASSERT_TRUE(WriteTableFile(server.Home() / TableFileName, rows));
    ASSERT_TRUE(WriteTableFile(server.Home() / TableBackupName, rows));
    const auto minuteFile = server.Home() / MinuteLogName(Now());
    std::filesystem::create_directories(minuteFile.parent_path());
    ASSERT_TRUE(WriteFileAtomic(minuteFile, MinuteImage(minutes)));

    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForRouting(60s)) << server.Log();
    const auto moved = WaitForSavedRow(server.Home(), Numbers[2], 60s,
                                       [](const TGateDesc& r) { return r.Row == 2; });
    ASSERT_TRUE(moved) << server.Log();
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();

    const auto saved = ReadTableRows(server.Home() / TableFileName);
    ASSERT_TRUE(saved);
    const auto& table = *saved;
    EXPECT_EQ(static_cast<int>(table[0].Row), 3) << "Count";
    EXPECT_FALSE(FindRow(table, Numbers[1])) << "the marked row is gone";
    const std::int64_t expectedOrder[] = {Numbers[0], Numbers[2], Numbers[3]};
    const unsigned expectedMinutes[] = {0x1111u, 0x3333u, 0x4444u};
    const auto savedMinutes = ReadMinuteRows(minuteFile);
    ASSERT_TRUE(savedMinutes) << "today's minute file is whole";
    for (int r = 1; r <= 3; ++r) {
        const auto i = static_cast<std::size_t>(r);
        SCOPED_TRACE("line " + std::to_string(r));
        EXPECT_EQ(static_cast<std::int64_t>(table[i].IDD), expectedOrder[r - 1]);
        EXPECT_EQ(static_cast<int>(table[i].Row), r);
        EXPECT_EQ(static_cast<std::int64_t>((*savedMinutes)[i].IDD), expectedOrder[r - 1]);
        // The server may have marked the current minute; the test's pattern bits stay.
        EXPECT_EQ(static_cast<unsigned>((*savedMinutes)[i].Minutes[0] & 0xFFFFu),
                  expectedMinutes[r - 1]);
    }
    EXPECT_EQ(static_cast<std::int64_t>(table[4].IDD), 0) << "no row is left behind the list";
    EXPECT_EQ(static_cast<std::int64_t>((*savedMinutes)[4].IDD), 0);
}

} // namespace
} // namespace vexa
