// Cell texts, pictures, counters and progress of the viewer's grid. Rows arrive from the
// server as raw bytes, so every field is taken as it is: lengths are clamped by the short
// strings, dates outside any calendar show the epoch, unknown codes get the "none" picture.
#include "viewer/grid/grid_cells.h"

#include "platform/codepage.h"
#include "platform/text_format.h"

namespace vexa {
namespace {

// Holds one column's fixed properties. Columns has one entry per column number, so a column's
// number is its index there.
struct TColumnInfo {
    std::string_view Title;
    TCellKind Kind;
    TCellAlign Align;
    int FixedWidth;
};

constexpr std::array<TColumnInfo, ColumnCount> Columns = {{
    {"", TCellKind::Text, TCellAlign::Centre, 0},
    {"Шлюз №", TCellKind::Text, TCellAlign::Centre, 0},
    {"Связь", TCellKind::Icon, TCellAlign::Centre, 45},
    {"Тип", TCellKind::Icon, TCellAlign::Centre, 45},
    {"Сеть", TCellKind::Icon, TCellAlign::Centre, 45},
    {"Уровень", TCellKind::Icon, TCellAlign::Centre, 60},
    {"Подключение", TCellKind::Text, TCellAlign::Centre, 0},
    {"Отключение", TCellKind::Text, TCellAlign::Centre, 0},
    {"Идентификация", TCellKind::Text, TCellAlign::Right, 0},
    {"Входящий, кБ", TCellKind::Text, TCellAlign::Right, 0},
    {"Исходящий, кБ", TCellKind::Text, TCellAlign::Right, 0},
    {"Порт", TCellKind::Text, TCellAlign::Centre, 0},
    {"IP клиента", TCellKind::Text, TCellAlign::Centre, 0},
    {"Клиент подключен", TCellKind::Text, TCellAlign::Centre, 0},
    {"Название объекта", TCellKind::Text, TCellAlign::Left, 0},
    {"Данные", TCellKind::Text, TCellAlign::Left, 0},
    {"Описание", TCellKind::Text, TCellAlign::Left, 0},
    {"Примечание", TCellKind::Text, TCellAlign::Left, 0},
}};

// Every column lookup below checks this first, so an out-of-range number gets a fallback instead
// of reading past Columns.
bool InRange(int column) {
    return column >= 0 && column < ColumnCount;
}

// Links an operator's enum value to its name, picture and status-bar panel.
struct TOperatorInfo {
    TOperator Entry;
    std::string_view Name; // UTF-8; compared in code page 1251
    int Icon;
    TCounterPanel Panel;
};

// Tried in this order; the first equal name decides.
constexpr std::array<TOperatorInfo, 6> Operators = {{
    {TOperator::Mts, "МТС", 16, PanelMts},
    {TOperator::Beeline, "Билайн", 13, PanelBeeline},
    {TOperator::Megafon, "Мегафон", 15, PanelMegafon},
    {TOperator::Velcom, "Velcom", 17, PanelVelcom},
    // Its own name, so that its counters can be reached: with the first entry's name here
    // it could never match.
    {TOperator::MtsBel, "МТС Бел", 16, PanelMtsBel},
    {TOperator::Life, "Life", 14, PanelLife},
}};

// Built once, on first use, from the names in table order, so the index Find returns is also an
// index into Operators. C++ makes that first initialisation thread-safe.
const TOperatorNames& OperatorNames() {
    static const TOperatorNames names = [] {
        std::vector<std::string_view> utf8;
        for (const TOperatorInfo& info : Operators) {
            utf8.push_back(info.Name);
        }
        return TOperatorNames(utf8);
    }();
    return names;
}

// Searches the table in order. TOperator::None, or any value not in the table, gives null, which
// the callers turn into the "none" picture or panel.
const TOperatorInfo* OperatorInfo(TOperator entry) {
    for (const TOperatorInfo& info : Operators) {
        if (info.Entry == entry) {
            return &info;
        }
    }
    return nullptr;
}

TCounterPanel OperatorPanel(TOperator entry) {
    const TOperatorInfo* info = OperatorInfo(entry);
    return info ? info->Panel : PanelNoOperator;
}

// Group values not listed in the switch also fall through to the no-type panel.
TCounterPanel GroupPanel(TTypeGroup group) {
    switch (group) {
    case TTypeGroup::Gateways:
        return PanelGateways;
    case TTypeGroup::ComPort:
        return PanelComPort;
    case TTypeGroup::Ethernet:
        return PanelEthernet;
    case TTypeGroup::NoType:
        break;
    }
    return PanelNoType;
}

} // namespace

// An out-of-range column gets an empty title here, Text kind, Left alignment and width 0 in the
// lookups below.
std::string_view ColumnTitle(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].Title : std::string_view{};
}

TCellKind ColumnKind(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].Kind : TCellKind::Text;
}

bool IsIconColumn(int column) {
    return ColumnKind(column) == TCellKind::Icon;
}

TCellAlign ColumnAlign(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].Align : TCellAlign::Left;
}

int ColumnFixedWidth(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].FixedWidth : 0;
}

// Worked numbers: ver 3 gives 20, ver 12 gives 23, and vers 21 and 31 share 26. Every unlisted ver
// gets IconNone.
int TypeIcon(std::int32_t ver) {
    switch (ver) {
    case 1:
    case 2:
    case 3:
    case 4:
        return 17 + ver;
    case 11:
    case 12:
    case 13:
    case 14:
        return 11 + ver;
    case 21:
    case 31:
        return 26;
    case 81:
        return 27;
    case 82:
        return 28;
    case 89:
        return 29;
    case 91:
        return 30;
    case 92:
        return 31;
    case 99:
        return 32;
    default:
        return IconNone;
    }
}

// Groups by the picture number TypeIcon gives. Vers 1-4, 11-14, 21 and 31 (pictures 18..26) are
// gateways; vers 81, 82 and 89 are COM ports; vers 91, 92 and 99 are Ethernet.
TTypeGroup TypeGroup(std::int32_t ver) {
    const int icon = TypeIcon(ver);
    if (icon >= 18 && icon <= 26) {
        return TTypeGroup::Gateways;
    }
    if (icon >= 27 && icon <= 29) {
        return TTypeGroup::ComPort;
    }
    if (icon >= 30 && icon <= 32) {
        return TTypeGroup::Ethernet;
    }
    return TTypeGroup::NoType;
}

// A name that matches no entry gives TOperator::None.
TOperator OperatorEntry(std::string_view oper) {
    const int found = OperatorNames().Find(oper);
    return found < 0 ? TOperator::None : Operators[static_cast<std::size_t>(found)].Entry;
}

int OperatorIcon(TOperator entry) {
    const TOperatorInfo* info = OperatorInfo(entry);
    return info ? info->Icon : IconNone;
}

int SignalIcon(std::int32_t ver, std::uint8_t rssi) {
    if (ver == 13 || ver == 14) {
        // Signal quality 0..31; 0 and anything above the scale (99 = unknown) is no signal.
        if (rssi == 0 || rssi > 32) {
            return IconNoSignal;
        }
        if (rssi <= 6) {
            return 8;
        }
        if (rssi <= 12) {
            return 9;
        }
        if (rssi <= 19) {
            return 10;
        }
        if (rssi <= 25) {
            return 11;
        }
        return 12;
    }
    // For other vers the byte is a signed dBm value: 0xA1 reads as -95 and gives 9. Zero, positive
    // values and anything below -110 count as no signal.
    const int dbm = static_cast<std::int8_t>(rssi);
    if (dbm >= 0 || dbm < -110) {
        return IconNoSignal;
    }
    if (dbm <= -101) {
        return 8;
    }
    if (dbm <= -91) {
        return 9;
    }
    if (dbm <= -81) {
        return 10;
    }
    if (dbm <= -71) {
        return 11;
    }
    return 12;
}

// The line number comes in as an argument because the row does not hold its own position.
std::string CellText(const TGateDesc& row, int column, std::size_t line,
                     std::string_view decimalSeparator) {
    switch (column) {
    case ColumnLine:
        return std::to_string(line);
    case ColumnGate:
        return GateNumberText(row.IDD);
    case ColumnConnect:
        return GridDateTimeText(row.ConnectTime);
    case ColumnDisconnect:
        return GridDateTimeText(row.DisconnectTime);
    case ColumnIdentification:
        return ShortText(row.IMEI);
    case ColumnTrafficIn:
        return TrafficText(row.TrafficIn, decimalSeparator);
    case ColumnTrafficOut:
        return TrafficText(row.TrafficOut, decimalSeparator);
    case ColumnPort: {
        // Port 0 shows as an empty cell rather than "0".
        const std::uint16_t port = row.PortNum1;
        return port == 0 ? std::string{} : std::to_string(port);
    }
    case ColumnClientIP:
        return ShortText(row.ClientIP);
    case ColumnClientConnected:
        return GridDateTimeText(row.ClientConnectTime);
    case ColumnObjectName:
        return ShortText(row.ClientName);
    case ColumnDescription:
        return ShortText(row.Info1);
    case ColumnNote:
        return ShortText(row.Info2);
    default: // icon columns, "Данные", out of range
        return {};
    }
}

// Text columns and out-of-range numbers get IconAbsent. An unknown type or operator gets IconNone
// instead.
int CellIcon(const TGateDesc& row, int column) {
    switch (column) {
    case ColumnLink:
        return row.Use != 0 ? IconOnline : IconOffline;
    case ColumnType:
        return TypeIcon(row.Ver);
    case ColumnNetwork:
        return OperatorIcon(OperatorEntry(row.Oper.View()));
    case ColumnLevel:
        return SignalIcon(row.Ver, row.RSSI);
    default:
        return IconAbsent;
    }
}

// Builds the texts of every column of one row; icon columns come back as empty strings.
std::array<std::string, ColumnCount> RowTexts(const TGateDesc& row, std::size_t line,
                                              std::string_view decimalSeparator) {
    std::array<std::string, ColumnCount> texts;
    for (int column = 0; column < ColumnCount; ++column) {
        texts[static_cast<std::size_t>(column)] = CellText(row, column, line, decimalSeparator);
    }
    return texts;
}

// Each row counts in three panels at once: all rows, its operator's (PanelNoOperator when the
// operator is unknown) and its type group's. An online row also raises the same three online
// counters.
void TGateCounters::Add(const TGateDesc& row) {
    Filled = true;
    const std::array<TCounterPanel, 3> panels = {
        PanelAll, OperatorPanel(OperatorEntry(row.Oper.View())), GroupPanel(TypeGroup(row.Ver))};
    const bool online = row.Use != 0;
    for (TCounterPanel panel : panels) {
        ++Total[panel];
        if (online) {
            ++Online[panel];
        }
    }
}

// Filled is set even when there are no rows, so an empty list shows counts of 0 rather than bare
// captions.
TGateCounters CountRows(std::span<const TGateDesc> rows) {
    TGateCounters counters;
    counters.Filled = true;
    for (const TGateDesc& row : rows) {
        counters.Add(row);
    }
    return counters;
}

// Only the all-rows panel has its own online caption; every other panel reuses its total caption
// on both lines. Example: caption "X" with 7 rows gives "X 7". Before any count, the captions
// appear alone.
TPanelTexts PanelTexts(const TGateCounters& counters, const TPanelCaptions& captions) {
    TPanelTexts texts;
    for (std::size_t i = 0; i < PanelCount; ++i) {
        const std::string& total = captions.Total[i];
        const std::string& online = i == PanelAll ? captions.Online : captions.Total[i];
        if (counters.Filled) {
            texts.Total[i] = total + " " + std::to_string(counters.Total[i]);
            texts.Online[i] = online + " " + std::to_string(counters.Online[i]);
        } else {
            texts.Total[i] = total;
            texts.Online[i] = online;
        }
    }
    return texts;
}

// A server that counts no rows shows as fully loaded (100) even before anything is held. An
// unknown count (-1), or nothing held, gives 0.
int LoadProgress(std::int64_t held, std::int32_t count) {
    if (count == 0) {
        return 100;
    }
    if (count < 0 || held <= 0) {
        return 0;
    }
    // The client drops its list when it holds more rows than the server counts, so more
    // than all of it is a passing state: it shows as all.
    if (held >= count) {
        return 100;
    }
    // held * 100 / count in integers, so that a half is a half and goes to the even side.
    const std::int64_t scaled = held * 100;
    // Worked numbers: 1 of 8 is 12.5, its remainder doubled equals count and 12 is even, so the
    // result is 12. 3 of 8 is 37.5 and goes up to 38. 1 of 3 gives 33.
    std::int64_t p = scaled / count;
    const std::int64_t twiceRest = scaled % count * 2;
    if (twiceRest > count || (twiceRest == count && p % 2 != 0)) {
        ++p;
    }
    return static_cast<int>(p);
}

// The percentage is the only value passed to FillPlaces for the format's placeholders.
std::string CaptionText(std::int64_t held, std::int32_t count, std::string_view format) {
    return FillPlaces(format, {std::to_string(LoadProgress(held, count))});
}

} // namespace vexa
