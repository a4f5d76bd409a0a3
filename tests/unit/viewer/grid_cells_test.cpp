// What the viewer's grid makes of a row: signal, type and operator pictures, the column
// texts, the status-bar counters and the loading progress in the caption.
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "tests/support/viewer_frames.h"
#include "viewer/grid/grid_cells.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace vexa {
namespace {

// Fixes the order of the row's fields and lets the signal byte default to 0 for tests that do not
// look at it.
TGateDesc RowOf(std::int64_t idd, std::uint8_t use, std::int32_t ver, std::string_view operUtf8,
                std::uint8_t rssi = 0) {
    return viewer_test::GridRowOf(idd, use, ver, operUtf8, rssi);
}

struct TSignalCase {
    std::int32_t Ver;
    std::uint8_t Rssi;
    int Icon;
};

TEST(GridCells, SignalIconFollowsTheBandsOfEachKindOfReading) {
    // Types 13 and 14 read the byte as quality. The bands are 0 → 7, 1..6 → 8, 7..12 → 9, 13..19 →
    // 10, 20..25 → 11 and 26..32 → 12, and anything above 32 goes back to 7. Every other type
    // reads it as a signed byte: bands of ten dBm run from -110..-101 → 8 to -70..-1 → 12, while
    // -111 or lower and 0 or above give 7.
    const std::vector<TSignalCase> cases = {
        // Signal quality 0..31 for types 13 and 14.
        {13, 0, 7},
        {13, 1, 8},
        {13, 6, 8},
        {13, 7, 9},
        {13, 12, 9},
        {13, 13, 10},
        {13, 15, 10},
        {13, 19, 10},
        {13, 20, 11},
        {14, 25, 11},
        {14, 26, 12},
        {14, 32, 12},
        {14, 33, 7},
        {13, 99, 7}, // "not known" of a modem
        {13, 255, 7},
        // A signed level in dBm for every other type.
        {1, 0x00, 7},
        {1, 0x7F, 7},
        {1, 0x80, 7},   // -128
        {1, 0x91, 7},   // -111
        {1, 0x92, 8},   // -110
        {1, 0x9B, 8},   // -101
        {11, 0x9C, 9},  // -100
        {11, 0xA5, 9},  // -91
        {17, 0xA6, 10}, // -90
        {17, 0xAF, 10}, // -81
        {21, 0xB0, 11}, // -80
        {21, 0xB9, 11}, // -71
        {91, 0xBA, 12}, // -70
        {91, 0xFF, 12}, // -1
        // A quality reading on a type that reports dBm is no signal, not a strong one.
        {15, 15, 7},
        // The type code is taken as the row holds it: a negative one reads dBm.
        {-13, 15, 7},
        {-17, 0xB0, 11},
    };
    // The unary plus prints the byte as a number, not as a character.
    for (const TSignalCase& c : cases) {
        EXPECT_EQ(SignalIcon(c.Ver, c.Rssi), c.Icon) << "Ver " << c.Ver << " RSSI " << +c.Rssi;
    }
}

struct TTypeCase {
    std::int32_t Ver;
    int Icon;
    TTypeGroup Group;
};

TEST(GridCells, TypeIconAndGroupComeFromTheTypeCodeAsHeld) {
    // Codes 1..31 that are listed give the gateway group, 81..89 the COM-port group and 91..99
    // Ethernet. 0, 5, 15, 17, the negatives and the lowest int32 all fall to icon 33 and NoType.
    const std::vector<TTypeCase> cases = {
        {1, 18, TTypeGroup::Gateways},
        {2, 19, TTypeGroup::Gateways},
        {4, 21, TTypeGroup::Gateways},
        {11, 22, TTypeGroup::Gateways},
        {13, 24, TTypeGroup::Gateways},
        {14, 25, TTypeGroup::Gateways},
        {21, 26, TTypeGroup::Gateways},
        {31, 26, TTypeGroup::Gateways},
        {81, 27, TTypeGroup::ComPort},
        {82, 28, TTypeGroup::ComPort},
        {89, 29, TTypeGroup::ComPort},
        {91, 30, TTypeGroup::Ethernet},
        {92, 31, TTypeGroup::Ethernet},
        {99, 32, TTypeGroup::Ethernet},
        {0, 33, TTypeGroup::NoType},
        {5, 33, TTypeGroup::NoType},
        {15, 33, TTypeGroup::NoType},
        {17, 33, TTypeGroup::NoType},
        {-1, 33, TTypeGroup::NoType},
        {-17, 33, TTypeGroup::NoType},
        {-91, 33, TTypeGroup::NoType},
        {std::numeric_limits<std::int32_t>::min(), 33, TTypeGroup::NoType},
    };
    for (const TTypeCase& c : cases) {
        EXPECT_EQ(TypeIcon(c.Ver), c.Icon) << "Ver " << c.Ver;
        EXPECT_EQ(TypeGroup(c.Ver), c.Group) << "Ver " << c.Ver;
    }
}

struct TOperatorCase {
    std::string_view NameUtf8;
    TOperator Entry;
    int Icon;
};

TEST(GridCells, OperatorMatchesUpperCasingLatinLettersOnly) {
    const std::vector<TOperatorCase> cases = {
        {"МТС", TOperator::Mts, 16},
        {"Билайн", TOperator::Beeline, 13},
        {"Мегафон", TOperator::Megafon, 15},
        {"Velcom", TOperator::Velcom, 17},
        {"velcom", TOperator::Velcom, 17},
        {"VELCOM", TOperator::Velcom, 17},
        {"МТС Бел", TOperator::MtsBel, 16},
        {"Life", TOperator::Life, 14},
        {"lIFE", TOperator::Life, 14},
        // Cyrillic letters are compared as they are.
        {"мтс", TOperator::None, 33},
        {"БИЛАЙН", TOperator::None, 33},
        {"мегафон", TOperator::None, 33},
        {"мтс бел", TOperator::None, 33},
        // Whole names only.
        {"МТС Бе", TOperator::None, 33},
        {"Velcom ", TOperator::None, 33},
        {"Velco", TOperator::None, 33},
        {"", TOperator::None, 33},
        // Names the server knows but this grid has no picture for.
        {"Tele2", TOperator::None, 33},
        {"МОТИВ", TOperator::None, 33},
    };
    for (const TOperatorCase& c : cases) {
        // Operator names are held in the row as cp1251 bytes, so the UTF-8 literals are converted
        // first.
        const std::string cp1251 = Utf8ToCp1251(c.NameUtf8);
        EXPECT_EQ(static_cast<int>(OperatorEntry(cp1251)), static_cast<int>(c.Entry)) << c.NameUtf8;
        EXPECT_EQ(OperatorIcon(OperatorEntry(cp1251)), c.Icon) << c.NameUtf8;
        // The same name is checked three ways: the entry it maps to, the icon of that entry, and
        // the icon the network column draws for a row carrying it. All three must agree.
        EXPECT_EQ(CellIcon(RowOf(1, 1, 1, c.NameUtf8), ColumnNetwork), c.Icon) << c.NameUtf8;
    }
}

TEST(GridCells, TrafficIsKilobytesWithThreeDecimalsAndTheGivenSeparator) {
    struct TCase {
        std::uint32_t Bytes;
        std::string_view Separator;
        std::string_view Text;
    };
    // The value is bytes divided by 1024, shown to three decimals. For example, 64 gives 0.0625,
    // which shows as 0.063, and 4294967295 gives 4194303.99902…, which shows as 4194303.999. The
    // last case checks that a separator of several bytes is copied whole.
    const std::vector<TCase> cases = {
        {1536, ".", "1.500"},
        {1536, ",", "1,500"},
        {0, ".", "0.000"},
        {1, ".", "0.001"},
        {1024, ".", "1.000"},
        {64, ".", "0.063"}, // 0.0625: the half goes up
        {1048576, ",", "1024,000"},
        {std::numeric_limits<std::uint32_t>::max(), ".", "4194303.999"},
        {1536, "\xD9\xAB",
         "1\xD9\xAB"
         "500"}, // a separator of more than one byte
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TrafficText(c.Bytes, c.Separator), c.Text) << c.Bytes;
    }
}

TEST(GridCells, DatesShowOnlyWhenAfterZero) {
    // Shown as day.month.year hour:minute:second, each field padded to two digits.
    const TDateTime t = EncodeDateTime({2024, 3, 5, 7, 8, 9, 0});
    EXPECT_EQ(GridDateTimeText(t), "05.03.2024 07:08:09");
    // Zero, negatives, NaN and minus infinity all give an empty cell.
    EXPECT_EQ(GridDateTimeText(0), "");
    EXPECT_EQ(GridDateTimeText(-1.5), "");
    EXPECT_EQ(GridDateTimeText(std::nan("")), "");
    EXPECT_EQ(GridDateTimeText(-std::numeric_limits<double>::infinity()), "");
    // No calendar holds these; the cell shows the epoch rather than garbage.
    EXPECT_EQ(GridDateTimeText(1e300), "30.12.1899 00:00:00");
    // Plus infinity takes the same path as 1e300.
    EXPECT_EQ(GridDateTimeText(std::numeric_limits<double>::infinity()), "30.12.1899 00:00:00");
}

TEST(GridCells, EveryColumnOfARowAsTheGridShowsIt) {
    TGateDesc row = RowOf(0x12345678, 1, 13, "Velcom", 15);
    // The connect time is set while the disconnect time is 0, so one date column shows text and
    // the other is empty.
    row.ConnectTime = EncodeDateTime({2024, 12, 31, 23, 59, 58, 0});
    row.DisconnectTime = 0;
    row.IMEI.Assign("356938035643809");
    row.TrafficIn = 1536;
    row.TrafficOut = 0;
    row.PortNum1 = 30001;
    row.ClientIP.Assign("10.0.0.7");
    row.ClientConnectTime = EncodeDateTime({2025, 1, 2, 3, 4, 5, 0});
    row.ClientName.Assign(Utf8ToCp1251("Подстанция №3"));
    row.OnUnit = 7; // no column shows it
    row.Info1.Assign(Utf8ToCp1251("Описание"));
    row.Info2.Assign(Utf8ToCp1251("Щит учёта"));

    // Column 0 shows the line number passed to RowTexts (41). The four icon columns after the
    // number have empty text, and the cp1251 fields come back as UTF-8.
    const std::array<std::string, ColumnCount> expected = {
        "41",
        "12345678",
        "",
        "",
        "",
        "",
        "31.12.2024 23:59:58",
        "",
        "356938035643809",
        "1,500",
        "0,000",
        "30001",
        "10.0.0.7",
        "02.01.2025 03:04:05",
        "Подстанция №3",
        "",
        "Описание",
        "Щит учёта",
    };
    // The ',' separator passed here gives 1536 bytes as "1,500" and 0 bytes as "0,000".
    EXPECT_EQ(RowTexts(row, 41, ","), expected);
    EXPECT_EQ(CellIcon(row, ColumnLink), IconOnline);
    EXPECT_EQ(CellIcon(row, ColumnType), 24);
    EXPECT_EQ(CellIcon(row, ColumnNetwork), 17);
    // Type 13 reads RSSI 15 as quality, which falls in the 13..19 band, icon 10.
    EXPECT_EQ(CellIcon(row, ColumnLevel), 10);
    // Every column that draws text must report no icon.
    for (int column = 0; column < ColumnCount; ++column) {
        if (!IsIconColumn(column)) {
            EXPECT_EQ(CellIcon(row, column), IconAbsent) << column;
        }
    }

    // Use 0 switches the link icon to offline, and port 0 is shown as an empty cell, not as "0".
    row.Use = 0;
    row.PortNum1 = 0;
    EXPECT_EQ(CellIcon(row, ColumnLink), IconOffline);
    EXPECT_EQ(CellText(row, ColumnPort, 1, "."), "");
    // Columns outside 0..ColumnCount-1 give empty text rather than failing.
    EXPECT_EQ(CellText(row, ColumnCount, 1, "."), "");
    EXPECT_EQ(CellText(row, -1, 1, "."), "");
}

TEST(GridCells, GateNumberHasAtLeastEightUpperCaseDigits) {
    EXPECT_EQ(GateNumberText(0x12345678), "12345678");
    // Numbers are printed in upper-case hex and padded with zeros to eight digits. Longer numbers
    // keep all their digits.
    EXPECT_EQ(GateNumberText(0xABC), "00000ABC");
    EXPECT_EQ(GateNumberText(0), "00000000");
    EXPECT_EQ(GateNumberText(0x90020000), "90020000");
    EXPECT_EQ(GateNumberText(0x1ABCDEF01), "1ABCDEF01");
    // -1 is printed as its 64-bit two's-complement pattern, sixteen F digits.
    EXPECT_EQ(GateNumberText(-1), "FFFFFFFFFFFFFFFF");
}

TEST(GridCells, ColumnsTitlesAlignmentAndKinds) {
    struct TColumnCase {
        std::string_view Title;
        TCellAlign Align;
        TCellKind Kind;
        int FixedWidth;
    };
    using enum TCellAlign;
    using enum TCellKind;
    // Only the four icon columns have a non-zero fixed width: 45, except the level column at 60.
    const std::array<TColumnCase, ColumnCount> expected = {{
        {"", Centre, Text, 0},
        {"Шлюз №", Centre, Text, 0},
        {"Связь", Centre, Icon, 45},
        {"Тип", Centre, Icon, 45},
        {"Сеть", Centre, Icon, 45},
        {"Уровень", Centre, Icon, 60},
        {"Подключение", Centre, Text, 0},
        {"Отключение", Centre, Text, 0},
        {"Идентификация", Right, Text, 0},
        {"Входящий, кБ", Right, Text, 0},
        {"Исходящий, кБ", Right, Text, 0},
        {"Порт", Centre, Text, 0},
        {"IP клиента", Centre, Text, 0},
        {"Клиент подключен", Centre, Text, 0},
        {"Название объекта", Left, Text, 0},
        {"Данные", Left, Text, 0},
        {"Описание", Left, Text, 0},
        {"Примечание", Left, Text, 0},
    }};
    for (int column = 0; column < ColumnCount; ++column) {
        const TColumnCase& c = expected[static_cast<std::size_t>(column)];
        EXPECT_EQ(ColumnTitle(column), c.Title) << column;
        EXPECT_EQ(ColumnAlign(column), c.Align) << column;
        EXPECT_EQ(ColumnKind(column), c.Kind) << column;
        EXPECT_EQ(IsIconColumn(column), c.Kind == Icon) << column;
        EXPECT_EQ(ColumnFixedWidth(column), c.FixedWidth) << column;
    }
    // Out-of-range columns have an empty title and are not icon columns.
    EXPECT_EQ(ColumnTitle(ColumnCount), "");
    EXPECT_FALSE(IsIconColumn(-1));
}

TEST(GridCells, CountersByOperatorAndTypeInTotalAndOnline) {
    // In the totals, Мегафон counts only row 10, because row 9's lower-case name does not match.
    // "LIFE" still matches Life. Rows 5, 6 and 9 make 3 with no operator. Types 13, 1, 11, 21, 4,
    // 31 and 12 make 7 gateways, and -17 is the only row with no type.
    const std::vector<TGateDesc> rows = {
        RowOf(1, 1, 13, "Билайн"),   RowOf(2, 0, 1, "Билайн"),
        RowOf(3, 1, 11, "velcom"), // Velcom in small letters
        RowOf(4, 1, -17, "МТС"),   // a UDP gateway: no type
        RowOf(5, 0, 81, ""),       // a COM-port connection, no operator
        RowOf(6, 1, 92, ""),       // Ethernet
        RowOf(7, 1, 21, "МТС Бел"),  RowOf(8, 0, 4, "LIFE"),
        RowOf(9, 1, 31, "мегафон"), // Cyrillic in other case: no operator
        RowOf(10, 0, 12, "Мегафон"),
    };
    const TGateCounters counters = CountRows(rows);
    const TPanelTexts texts = PanelTexts(counters);
    const std::array<std::string, PanelCount> total = {
        "Всего: 10", "Билайн: 2",        "Мегафон: 1", "МТС: 1",      "Life: 1",     "МТС Бел: 1",
        "Velcom: 1", "Нет оператора: 3", "Шлюзы: 7",   "COM-порт: 1", "Ethernet: 1", "Нет типа: 1"};
    // The online rows are those with Use 1: rows 1, 3, 4, 6, 7 and 9. Of these, rows 6 and 9 have
    // no operator, and rows 1, 3, 7 and 9 are gateways.
    const std::array<std::string, PanelCount> online = {
        "Online: 6", "Билайн: 1",        "Мегафон: 0", "МТС: 1",      "Life: 0",     "МТС Бел: 1",
        "Velcom: 1", "Нет оператора: 2", "Шлюзы: 4",   "COM-порт: 0", "Ethernet: 1", "Нет типа: 1"};
    EXPECT_EQ(texts.Total, total);
    EXPECT_EQ(texts.Online, online);

    // Adding rows one by one gives the same counts as counting the list.
    TGateCounters added;
    for (const TGateDesc& row : rows) {
        added.Add(row);
    }
    // Needs TGateCounters to compare equal field by field. Counting row by row with Add and
    // counting the whole list must agree.
    EXPECT_EQ(added, counters);
}

TEST(GridCells, RowsOfArbitraryBytesGivePicturesOfTheListAndConsistentCounters) {
    // A fixed seed makes the 2000 random rows the same on every run.
    std::mt19937 random(20240305);
    std::vector<TGateDesc> rows;
    for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, GateDescSize> bytes;
        for (std::uint8_t& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        TGateDesc row;
        // Any GateDescSize bytes must decode into a row, since every field is taken as it stands.
        ASSERT_TRUE(GateDescFromBytes(bytes, row));
        rows.push_back(row);
        // The line number passed in is i + 1, and the line column must show it unchanged.
        const auto texts = RowTexts(row, static_cast<std::size_t>(i) + 1, ".");
        EXPECT_EQ(texts[ColumnLine], std::to_string(i + 1));
        for (int column = 0; column < ColumnCount; ++column) {
            const int icon = CellIcon(row, column);
            // Whatever the bytes, an icon column gives an icon inside the known range and no text.
            if (IsIconColumn(column)) {
                EXPECT_GE(icon, IconFirst) << column;
                EXPECT_LE(icon, IconLast) << column;
                EXPECT_EQ(texts[static_cast<std::size_t>(column)], "") << column;
            }
        }
    }
    // Every row falls under exactly one operator panel and one type panel.
    const TGateCounters counters = CountRows(rows);
    for (const auto* counts : {&counters.Total, &counters.Online}) {
        std::int64_t operators = 0;
        // Relies on the operator panels running contiguously from PanelBeeline to PanelNoOperator,
        // and the type panels from PanelGateways to PanelNoType.
        for (int panel = PanelBeeline; panel <= PanelNoOperator; ++panel) {
            operators += (*counts)[static_cast<std::size_t>(panel)];
        }
        std::int64_t types = 0;
        for (int panel = PanelGateways; panel <= PanelNoType; ++panel) {
            types += (*counts)[static_cast<std::size_t>(panel)];
        }
        // Each row lands in exactly one operator panel and one type panel, so each group must add
        // up to the all-rows panel, for both totals and online.
        EXPECT_EQ(operators, (*counts)[PanelAll]);
        EXPECT_EQ(types, (*counts)[PanelAll]);
    }
    EXPECT_EQ(counters.Total[PanelAll], 2000);
}

TEST(GridCells, PanelsShowCaptionsBeforeTheFirstFillAndZerosForAnEmptyList) {
    // Counters that were never filled give captions with no number. This is kept apart from a list
    // that was counted and found empty.
    const TPanelTexts before = PanelTexts(TGateCounters{});
    EXPECT_EQ(before.Total[PanelAll], "Всего:");
    EXPECT_EQ(before.Online[PanelAll], "Online:");
    EXPECT_EQ(before.Total[PanelMtsBel], "МТС Бел:");
    EXPECT_EQ(before.Online[PanelNoType], "Нет типа:");

    // Counting an empty list does fill the counters, so every panel shows 0.
    const TPanelTexts empty = PanelTexts(CountRows({}));
    EXPECT_EQ(empty.Total[PanelAll], "Всего: 0");
    EXPECT_EQ(empty.Online[PanelAll], "Online: 0");
    EXPECT_EQ(empty.Online[PanelNoOperator], "Нет оператора: 0");
}

TEST(GridCells, CaptionProgressRoundsHalvesToEven) {
    struct TCase {
        std::int64_t Held;
        std::int32_t Count;
        int Percent;
    };
    // Halves go to the even neighbour: 12.5 → 12, 37.5 → 38, 0.5 → 0, 1.5 → 2, and 39000 of 40000
    // (97.5) → 98. A count of 0 gives 100 and an unknown count of -1 gives 0. Holding more rows
    // than counted is capped at 100.
    const std::vector<TCase> cases = {
        {3, 4, 75},  {4, 4, 100}, {0, 4, 0},           {0, 0, 100},
        {7, 0, 100},                                               // the server has no rows
        {0, -1, 0},  {3, -1, 0},                                   // its count is not known yet
        {1, 8, 12},  {3, 8, 38},  {5, 8, 62},          {7, 8, 88}, // 12.5, 37.5, 62.5, 87.5
        {1, 200, 0}, {3, 200, 2},                                  // 0.5, 1.5
        {1, 3, 33},  {2, 3, 67},  {39999, 40000, 100}, {39000, 40000, 98},
        {5, 4, 100}, // more rows than counted: the client is about to reload
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(LoadProgress(c.Held, c.Count), c.Percent) << c.Held << " of " << c.Count;
    }
    // The caption appends the same rounded percentage to the window title.
    EXPECT_EQ(CaptionText(3, 4), "Vexa Viewer - загружено шлюзов: 75%");
    EXPECT_EQ(CaptionText(0, 0), "Vexa Viewer - загружено шлюзов: 100%");
    EXPECT_EQ(CaptionText(0, -1), "Vexa Viewer - загружено шлюзов: 0%");
}

} // namespace
} // namespace vexa
