// The general list writer run: rows into sections, the files it writes, stopping midway,
// the error log flush and the running mark.
#include "log_test_folder.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_util.h"
#include "server/logs/general_list.h"
#include "server/logs/record_list.h"
#include "server/tables/tables.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vexa {
namespace {

using test::TLogTestFolder;

class RecordListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts with empty tables, an empty global log and no pending error text, so
        // that nothing an earlier test left behind can show up in this test's files; TearDown
        // empties tables and log again after releasing the clock.
        ResetTables();
        ResetGlobalLog();
        (void)TakeErrorText();
        SetClock(&Clock);
    }
    void TearDown() override {
        SetClock(nullptr);
        ResetTables();
        ResetGlobalLog();
    }

    // Rows 1..n with IDD 0x1000 + i, nothing else filled in.
    static void FillRows(int n) {
        TTablesGuard guard;
        for (int i = 1; i <= n; ++i) {
            // Each row is reset to a default row first, so only the number differs between rows;
            // SetCount after the loop makes all n rows part of the list at once.
            RegTable[i] = TGateDesc{};
            SetRowIDD(i, 0x1000 + i);
        }
        SetCount(n);
    }

    // Cuts from the line "[id]" up to the next '[' or, for the last section, to the end of the
    // text. Example: in "[A]\r\nx\r\n[B]\r\n", id "A" gives "[A]\r\nx\r\n". An id that is not
    // there gives an empty string, which the tests use to mean that the section is absent.
    static std::string Section(const std::string& text, const std::string& id) {
        const std::size_t at = text.find("[" + id + "]\r\n");
        return at == std::string::npos ? std::string()
                                       : text.substr(at, text.find('[', at + 1) - at);
    }

    // Declared before Clock and built before SetUp runs: its constructor has already pointed the
    // paths at the fresh folder when the fixture starts.
    TLogTestFolder Home;
    // The time stamped on every error line the tests expect, such as "[05.03.2021 14:07:09]: ...
    // Error".
    TFixedClock Clock{EncodeDateTime({2021, 3, 5, 14, 7, 9, 0})};
};

TEST_F(RecordListTest, RowsBecomeSectionsInBothFiles) {
    {
        TTablesGuard guard;
        TGateDesc& a = RegTable[1];
        a = TGateDesc{};
        SetRowIDD(1, 0x12345678);
        a.IMEI.Assign("356938035643809");
        a.RSSI = 231;
        a.ConnectTime = EncodeDateTime({2021, 3, 5, 14, 7, 9, 0});
        a.DisconnectTime = EncodeDate(2021, 3, 4);
        // Above the largest signed 32-bit value, so the expected "4000000000" shows that the value
        // is written as unsigned.
        a.TrafficAllIn = 4000000000u;
        a.TrafficAllOut = 17;
        // Non-ASCII bytes; the expected text repeats the same bytes, so the note must reach both
        // files without any change of encoding.
        a.Info1.Assign("\xcd\xe0\xf1\xee\xf1");
        a.Info2.Assign("k=v");
        RegTable[2] = TGateDesc{};
        SetRowIDD(2, 0xABC);
        SetCount(2);
    }
    TRecordList writer;
    writer.RunOnce();

    // The number is written as eight uppercase hex digits (0xABC becomes 00000ABC). A zero date
    // shows as 30.12.1899, and a date whose time is midnight, as Disconnect here, has no time
    // part.
    const std::string expected = "[12345678]\r\nIMEI=356938035643809\r\nRSSI=231\r\n"
                                 "Connect=05.03.2021 14:07:09\r\nDisconnect=04.03.2021\r\n"
                                 "In traffic=4000000000\r\nOut traffic=17\r\n"
                                 "Note #1=\xcd\xe0\xf1\xee\xf1\r\nNote #2=k=v\r\n"
                                 "[00000ABC]\r\nIMEI=\r\nRSSI=0\r\nConnect=30.12.1899\r\n"
                                 "Disconnect=30.12.1899\r\nIn traffic=0\r\nOut traffic=0\r\n"
                                 "Note #1=\r\nNote #2=\r\n";
    EXPECT_EQ(Home.Get("Temp/GeneralList.ini"), expected);
    EXPECT_EQ(Home.Get("GeneralList.ini"), expected);
    EXPECT_FALSE(writer.Running());
    // No error was recorded, so no error log is created.
    EXPECT_FALSE(std::filesystem::exists(Home / "ErrorThread.tmp"));
}

TEST_F(RecordListTest, EveryRowIsWrittenAcrossChunkBoundaries) {
    FillRows(600);
    TRecordList writer;
    writer.RunOnce();
    // The entries follow row order, from the first row's number to the last one's, with none
    // missing.
    const TGeneralList list = GlobalLogSnapshot();
    ASSERT_EQ(list.Entries().size(), 600u);
    EXPECT_EQ(list.Entries().front().ID.Str(), "00001001");
    EXPECT_EQ(list.Entries().back().ID.Str(), GlobalLogID(0x1000 + 600));
}

TEST_F(RecordListTest, DeletedRowKeepsItsSectionWithItsLastValues) {
    FillRows(2);
    {
        TTablesGuard guard;
        RegTable[2].RSSI = 9;
    }
    TRecordList writer;
    writer.RunOnce();
    {
        TTablesGuard guard;
        RegTable[1].RSSI = 5;
        SetCount(1);
    }
    // Count is now 1, but row 2's section stays with the RSSI of the first run, while row 1's
    // section takes its new value.
    writer.RunOnce();
    const auto text = Home.Get("GeneralList.ini");
    ASSERT_TRUE(text);
    EXPECT_NE(Section(*text, "00001001").find("RSSI=5\r\n"), std::string::npos);
    EXPECT_NE(Section(*text, "00001002").find("RSSI=9\r\n"), std::string::npos);
}

// A section lives on for a year after its gateway left the list, then moves to the old
// list, so that the file rewritten every minute does not grow with every gateway ever seen.
TEST_F(RecordListTest, SectionsOfGatewaysGoneForAYearMoveToTheOldList) {
    Home.Put("Temp/GeneralList.ini",
             "[0000AAAA]\r\nConnect=01.02.2020\r\nDisconnect=03.03.2020\r\n"
             "[0000BBBB]\r\nConnect=01.02.2020\r\nDisconnect=06.03.2020\r\n"
             "[0000CCCC]\r\nConnect=01.02.2020\r\nDisconnect=01.03.2020\r\n");
    Home.Put("GeneralList.old.ini", "[00000123]\r\n");
    // Returns the number of sections loaded from the working copy, here three.
    ASSERT_EQ(StartGeneralList(), 3);
    FillRows(1);
    {
        // In the list, however old its dates: it stays.
        TTablesGuard guard;
        SetRowIDD(1, 0xCCCC);
        RegTable[1].ConnectTime = EncodeDate(2020, 2, 1);
        RegTable[1].DisconnectTime = EncodeDate(2020, 3, 1);
    }
    TRecordList writer;
    writer.RunOnce();

    // The clock stands at 05.03.2021: AAAA left 367 days ago, BBBB 364.
    const auto text = Home.Get("GeneralList.ini");
    ASSERT_TRUE(text);
    EXPECT_TRUE(Section(*text, "0000AAAA").empty()) << *text;
    EXPECT_FALSE(Section(*text, "0000BBBB").empty()) << *text;
    EXPECT_FALSE(Section(*text, "0000CCCC").empty()) << *text;
    const auto old = Home.Get("GeneralList.old.ini");
    ASSERT_TRUE(old);
    // The old list still starts with its previous content: moved sections are appended after it.
    EXPECT_EQ(old->rfind("[00000123]\r\n", 0), 0u) << "appended, not replaced";
    EXPECT_NE(Section(*old, "0000AAAA").find("Disconnect=03.03.2020\r\n"), std::string::npos);
    EXPECT_TRUE(Section(*old, "0000BBBB").empty());

    // Moved once: the next run finds nothing more to move.
    writer.RunOnce();
    // The second run leaves the old list byte for byte as it was.
    EXPECT_EQ(Home.Get("GeneralList.old.ini"), old);
}

// ErrorThread.tmp grows only to its limit; the flush that would pass it turns it first.
TEST_F(RecordListTest, AFullErrorLogTurnsToDotOne) {
    Home.Put("ErrorThread.tmp", "old");
    // Five bytes below the limit. The flushed line is far longer than five bytes, so the whole old
    // file is renamed to ".1" at its size, and the new file holds only the new line.
    std::filesystem::resize_file(Home / "ErrorThread.tmp",
                                 static_cast<std::uintmax_t>(ErrorLogLimit - 5));
    AppendThreadError("SyncTab");
    TRecordList writer;
    writer.RunOnce();
    EXPECT_EQ(FileSizeOf(Home / "ErrorThread.tmp.1"), ErrorLogLimit - 5);
    const auto text = Home.Get("ErrorThread.tmp");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[05.03.2021 14:07:09]: SyncTab Error\r\n\r\n");
}

TEST_F(RecordListTest, StopDuringARunStillWritesTheRowsDone) {
    FillRows(10);
    TRecordList* self = nullptr;
    int stopAtRow = 3;
    // The callback runs once for each row with the row's number. At row 3 it asks for a stop, and
    // the saved list then holds 3 entries, so the row on which the stop is asked is still written.
    TRecordList writer([&](int row) {
        if (row == stopAtRow) {
            self->RequestStop();
        }
    });
    // Set only after construction, because the callback needs the writer it belongs to.
    self = &writer;
    writer.RunOnce();
    const TGeneralList saved = [&] {
        TGeneralList list;
        list.Load(Home.Get("GeneralList.ini").value_or(""));
        return list;
    }();
    EXPECT_EQ(saved.Entries().size(), 3u);

    // No row has number 0, so the callback never stops the second run; ClearStop withdraws the
    // earlier request, and the run writes all 10 rows.
    stopAtRow = 0;
    writer.ClearStop();
    writer.RunOnce();
    EXPECT_EQ(GlobalLogSnapshot().Entries().size(), 10u);
}

TEST_F(RecordListTest, ErrorsAreFlushedAsLinesAndOneEmptyLine) {
    AppendErrorText("[05.03.2021 14:07:01]: ReciveInStream Error\r\n");
    AppendErrorText("[05.03.2021 14:07:02]: SyncTab Error\r\n");
    TRecordList writer;
    writer.RunOnce();
    const std::string flushed = "[05.03.2021 14:07:01]: ReciveInStream Error\r\n"
                                "[05.03.2021 14:07:02]: SyncTab Error\r\n\r\n";
    EXPECT_EQ(Home.Get("ErrorThread.tmp"), flushed);
    EXPECT_EQ(TakeErrorText(), "");

    // With no new text, no blank line is added either: each flush writes its lines and then one
    // empty line.
    writer.RunOnce(); // nothing new: nothing appended
    AppendErrorText("[05.03.2021 14:08:00]: SyncTab Error\r\n");
    writer.RunOnce();
    EXPECT_EQ(Home.Get("ErrorThread.tmp"),
              flushed + "[05.03.2021 14:08:00]: SyncTab Error\r\n\r\n");
}

TEST_F(RecordListTest, UnwritableErrorLogDropsTheText) {
    std::filesystem::create_directories(Home / "ErrorThread.tmp"); // cannot be appended to
    AppendErrorText("[x]: SyncTab Error\r\n");
    TRecordList writer;
    writer.RunOnce();
    // The text is taken from the buffer even though it could not be written, and the list is still
    // saved.
    EXPECT_EQ(TakeErrorText(), "");
    EXPECT_TRUE(Home.Get("GeneralList.ini"));
}

TEST_F(RecordListTest, AFailingRowIsLoggedAndTheRunStillEndsCleanly) {
    FillRows(5);
    TRecordList writer([](int row) {
        if (row == 2) {
            throw std::runtime_error("row failed");
        }
    });
    writer.RunOnce();
    EXPECT_FALSE(writer.Running());
    EXPECT_EQ(Home.Get("ErrorThread.tmp"), "[05.03.2021 14:07:09]: RecordList Error\r\n\r\n");
    // Two entries: rows 1 and 2, so a row's entry is made before the callback for that row runs.
    // The throw ends the run, is logged as "RecordList Error", and the list is still saved.
    EXPECT_EQ(GlobalLogSnapshot().Entries().size(), 2u);
    EXPECT_TRUE(Home.Get("GeneralList.ini"));
}

TEST_F(RecordListTest, UnwritableWorkingCopyLeavesGeneralListUntouched) {
    Home.Put("GeneralList.ini", "[KEEP]\r\n");
    Home.Put("Temp", "a file where the folder should be");
    FillRows(1);
    TRecordList writer;
    writer.RunOnce();
    // The working copy in Temp cannot be written, and the published file keeps its old content.
    EXPECT_EQ(Home.Get("GeneralList.ini"), "[KEEP]\r\n");
    EXPECT_FALSE(writer.Running());
}

TEST_F(RecordListTest, OneRunAtATimeOnItsOwnThread) {
    FillRows(3);
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    TRecordList writer([&](int row) {
        if (row != 1) {
            return;
        }
        // Holds the run on row 1 until the test releases it, which keeps Running() true; the
        // 10-second limit frees the run should the test fail before releasing it.
        std::unique_lock hold(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return release; });
    });

    ASSERT_TRUE(writer.StartIfIdle());
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_TRUE(writer.Running());
    EXPECT_FALSE(writer.StartIfIdle());
    {
        std::lock_guard hold(lock);
        release = true;
    }
    changed.notify_all();
    writer.Join();
    EXPECT_FALSE(writer.Running());
    EXPECT_EQ(GlobalLogSnapshot().Entries().size(), 3u);

    {
        std::lock_guard hold(lock);
        entered = false;
    }
    // Once the thread has been joined, a new run may start again.
    EXPECT_TRUE(writer.StartIfIdle());
    writer.Join();
    EXPECT_TRUE(Home.Get("GeneralList.ini"));
}

TEST_F(RecordListTest, DestroyingAWriterMidRunStopsAndJoinsIt) {
    // Enough rows that the run is probably still going when the writer is destroyed; the file then
    // holds just the rows the log had reached, whatever their number.
    FillRows(2000);
    {
        TRecordList writer;
        ASSERT_TRUE(writer.StartIfIdle());
    } // must neither hang nor leave a thread behind (ASan and TSan would tell)
    TGeneralList saved;
    saved.Load(Home.Get("GeneralList.ini").value_or(""));
    EXPECT_GT(saved.Entries().size(), 0u);
    EXPECT_EQ(saved.Entries().size(), GlobalLogSnapshot().Entries().size());
}

} // namespace
} // namespace vexa
