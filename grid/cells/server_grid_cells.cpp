// The server grid's cell rules. Every input is a row as the tables hold it, possibly loaded
// from a damaged file: lengths are clamped by the short strings and every number is taken
// in a wider type before it is negated or shifted.
#include "grid/cells/server_grid_cells.h"

#include "grid/cells/cell_text.h"
#include "platform/codepage.h"
#include "platform/text_format.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>

namespace vexa {
namespace {

struct TColumnInfo {
    std::string_view Title;
    int Width;
    TCellAlign Align;
};

// Entries are indexed by TServerGridColumn and must stay in the enum's order. Titles are UTF-8,
// and the entry with an empty title is the hidden spare column.
constexpr std::array<TColumnInfo, GridColumnCount> Columns = {{
    {"Row", 60, TCellAlign::Centre},
    {"№", 40, TCellAlign::Centre},
    {"Шлюз №", 65, TCellAlign::Centre},
    {"Связь", 45, TCellAlign::Centre},
    {"Тип", 40, TCellAlign::Centre},
    {"Сеть", 55, TCellAlign::Centre},
    {"Уровень", 60, TCellAlign::Centre},
    {"Подключение", 120, TCellAlign::Centre},
    {"Отключение", 120, TCellAlign::Centre},
    {"Идентификация", 160, TCellAlign::Left},
    {"IP шлюза", 100, TCellAlign::Centre},
    {"Входящий, кБ", 100, TCellAlign::Right},
    {"Направление", 45, TCellAlign::Left},
    {"", 45, TCellAlign::Left},
    {"Исходящий, кБ", 100, TCellAlign::Right},
    {"Порт", 80, TCellAlign::Centre},
    {"IP клиента", 100, TCellAlign::Centre},
    {"Клиент подключен", 120, TCellAlign::Centre},
    {"Сообщение клиента", 130, TCellAlign::Left},
    {"Данные", 100, TCellAlign::Right},
    {"Описание", 100, TCellAlign::Left},
    {"Примечание", 100, TCellAlign::Left},
}};

// Every table lookup below goes through this check, so a negative or too-large column gets each
// getter's fallback instead of indexing past the array.
bool InRange(int column) {
    return column >= 0 && column < GridColumnCount;
}

// Operators 1..8, tried in this order; the fifth repeats the first name and so is never
// reached.
constexpr std::array<std::string_view, 8> OperatorNamesUtf8 = {"МТС", "Билайн", "Мегафон", "Velcom",
                                                               "МТС", "Life",   "Tele2",   "МОТИВ"};

// The list is built on the first call and kept, so the names are converted to code page 1251 once
// rather than on every lookup.
const TOperatorNames& Operators() {
    static const TOperatorNames names(OperatorNamesUtf8);
    return names;
}

// Position i holds the picture of operator number i + 1, so this list must stay parallel to
// OperatorNamesUtf8.
constexpr std::array<std::string_view, 8> OperatorPictures = {"mts", "bee",  "mgf",   "vcm",
                                                              "mts", "life", "tele2", "motiv"};

// Ver is widened before llabs, so the most negative 32-bit Ver yields 2147483648 instead of
// overflowing.
std::int64_t AbsVer(std::int32_t ver) {
    return std::llabs(static_cast<std::int64_t>(ver));
}

} // namespace

std::string_view GridColumnTitle(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].Title : std::string_view{};
}

int GridColumnWidth(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].Width : 0;
}

// This is decided by the column alone, with no range check, so an out-of-range column is reported
// as shown.
bool GridColumnHidden(int column) {
    return column == GridIndex || column == GridDirection || column == GridSpare;
}

TCellAlign GridColumnAlign(int column) {
    return InRange(column) ? Columns[static_cast<std::size_t>(column)].Align : TCellAlign::Left;
}

// A negative Ver changes the picture only while Use is set. A row with Use 0 is "power_off"
// whatever its type.
std::string_view LinkPicture(const TGateDesc& row) {
    if (row.Use == 0) {
        return "power_off";
    }
    return row.Ver < 0 ? "power_on_udp" : "power_on";
}

// When sorted ascending, connected rows come before unconnected ones.
int LinkOrder(const TGateDesc& row) {
    return row.Use != 0 ? 1 : 2;
}

std::string TypeText(std::int32_t ver) {
    return std::to_string(AbsVer(ver));
}

// The sign of Ver is dropped, so -13 and 13 both give "type13". Types 21 and 31 share one picture.
std::string_view TypePicture(std::int32_t ver) {
    switch (AbsVer(ver)) {
    case 1:
        return "type01";
    case 2:
        return "type02";
    case 3:
        return "type03";
    case 4:
        return "type04";
    case 11:
        return "type11";
    case 12:
        return "type12";
    case 13:
        return "type13";
    case 14:
        return "type14";
    case 15:
        return "type15";
    case 16:
        return "type16";
    case 17:
        return "type17";
    case 21:
    case 31:
        return "type21";
    case 81:
        return "type81";
    case 82:
        return "type82";
    case 91:
        return "type91";
    case 92:
        return "type92";
    default:
        return {};
    }
}

// Find's -1 for no match becomes 0, and position 0 becomes operator 1.
int GridOperatorNumber(std::string_view oper) {
    return Operators().Find(oper) + 1;
}

std::string_view GridOperatorPicture(int number) {
    if (number < 1 || number > static_cast<int>(OperatorPictures.size())) {
        return {};
    }
    return OperatorPictures[static_cast<std::size_t>(number - 1)];
}

// An RSSI of 0 returns -1 before either scale applies. Types 13 and 14 map 1-6, 7-12, 13-19, 20-25
// and 26-32 to levels 1..5, and anything above 32 to 0. Other types read the byte as signed: 0xA0
// is -96 dBm, which misses the -101 limit and stops at -89, giving 2. Bytes 1..127 (non-negative)
// and 128..142 (-128..-114) give 0.
int SignalLevel(std::int32_t ver, std::uint8_t rssi) {
    if (rssi == 0) {
        return -1;
    }
    const std::int64_t type = AbsVer(ver);
    if (type == 13 || type == 14) {
        if (rssi <= 6) {
            return 1;
        }
        if (rssi <= 12) {
            return 2;
        }
        if (rssi <= 19) {
            return 3;
        }
        if (rssi <= 25) {
            return 4;
        }
        return rssi <= 32 ? 5 : 0;
    }
    const int dbm = static_cast<std::int8_t>(rssi);
    if (dbm >= 0 || dbm <= -114) {
        return 0;
    }
    if (dbm <= -101) {
        return 1;
    }
    if (dbm <= -89) {
        return 2;
    }
    if (dbm <= -76) {
        return 3;
    }
    if (dbm <= -63) {
        return 4;
    }
    return 5;
}

// Levels 0..5 give "signal0" to "signal5". The -1 that SignalLevel returns for an RSSI of 0 gives
// empty text.
std::string SignalPicture(int level) {
    if (level < 0 || level > 5) {
        return {};
    }
    return "signal" + std::to_string(level);
}

bool HasDeletionMark(const TGateDesc& row) {
    const std::string_view id = row.ID.View();
    return !id.empty() && id.front() == 'D';
}

// substr(1, 4) takes at most four bytes after the "D", and fewer for a short ID, so "D12" shows
// "12".
std::string DisconnectText(const TGateDesc& row) {
    if (HasDeletionMark(row)) {
        return Cp1251ToUtf8(row.ID.View().substr(1, 4));
    }
    return GridDateTimeText(row.DisconnectTime);
}

// Use decides the source: the session counters while connected, the running totals otherwise.
// TrafficOutBytes follows the same rule.
std::uint32_t TrafficInBytes(const TGateDesc& row) {
    return row.Use != 0 ? row.TrafficIn : row.TrafficAllIn;
}

std::uint32_t TrafficOutBytes(const TGateDesc& row) {
    return row.Use != 0 ? row.TrafficOut : row.TrafficAllOut;
}

// A PacketType of 0x0003xxxx gives slot 3, and a high half of 0xFFFF gives -1.
int GateSlotOfRow(const TGateDesc& row) {
    const std::uint32_t high = row.PacketType >> 16;
    return high == 0xFFFFu ? -1 : static_cast<int>(high);
}

// ntohl turns the stored network-order value into host order, so the octet printed first is the
// first byte in memory. The text is therefore the same on any host.
std::string Ipv4Text(std::uint32_t networkOrder) {
    const std::uint32_t host = ntohl(networkOrder);
    return StrFormat("%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFFu, (host >> 8) & 0xFFu,
                     host & 0xFFu);
}

// Port 1 is written as "5000 :1" and port 2 as "6000: 2". They are joined by a line break only
// when both are set, and no set port gives empty text.
std::string PortText(const TGateDesc& row) {
    std::string text;
    if (row.PortNum1 != 0) {
        text = std::to_string(row.PortNum1) + " :1";
    }
    if (row.PortNum2 != 0) {
        if (!text.empty()) {
            text += '\n';
        }
        text += std::to_string(row.PortNum2) + ": 2";
    }
    return text;
}

bool PortTwoLines(const TGateDesc& row) {
    return row.PortNum1 != 0 && row.PortNum2 != 0;
}

// Port 1 adds 1 when closed or 2 when listening, and port 2 adds 4 or 8. Sums where only closed
// ports are set (1, 4, 5) are red, sums with only listening ones (2, 8, 10) are green, one of each
// (6, 9) is yellow, and 0, with no port set, gives None.
TPortBullet PortBullet(const TGateDesc& row, bool listenerFailed) {
    if (listenerFailed) {
        return TPortBullet::Failed;
    }
    int state = 0;
    if (row.PortNum1 != 0) {
        state += row.PortUse1 != 0 ? 2 : 1;
    }
    if (row.PortNum2 != 0) {
        state += row.PortUse2 != 0 ? 8 : 4;
    }
    switch (state) {
    case 1:
    case 4:
    case 5:
        return TPortBullet::Red;
    case 2:
    case 8:
    case 10:
        return TPortBullet::Green;
    case 6:
    case 9:
        return TPortBullet::Yellow;
    default:
        return TPortBullet::None;
    }
}

std::string_view PortBulletPicture(TPortBullet bullet) {
    switch (bullet) {
    case TPortBullet::Red:
        return "bullet_red";
    case TPortBullet::Green:
        return "bullet_green";
    case TPortBullet::Yellow:
        return "bullet_yellow";
    case TPortBullet::Failed:
        return "bullet_failed";
    case TPortBullet::None:
        break;
    }
    return {};
}

// Picture-only columns, the gateway IP column and any out-of-range column fall to the default and
// give empty text. GridData shows OnUnit only when it is positive.
std::string GridCellText(const TGateDesc& row, int column, int line, int index,
                         std::string_view decimalSeparator, std::string_view groupSeparator) {
    switch (column) {
    case GridRow:
        return std::to_string(line);
    case GridIndex:
        return std::to_string(index);
    case GridGate:
        return GateNumberText(row.IDD);
    case GridType:
        return TypeText(row.Ver);
    case GridConnect:
        return GridDateTimeText(row.ConnectTime);
    case GridDisconnect:
        return DisconnectText(row);
    case GridIdentification:
        return ShortText(row.IMEI);
    case GridTrafficIn:
        return TrafficText(TrafficInBytes(row), decimalSeparator, groupSeparator);
    case GridTrafficOut:
        return TrafficText(TrafficOutBytes(row), decimalSeparator, groupSeparator);
    case GridPort:
        return PortText(row);
    case GridClientIP:
        return ShortText(row.ClientIP);
    case GridClientConnected:
        return GridDateTimeText(row.ClientConnectTime);
    case GridClientName:
        return ShortText(row.ClientName);
    case GridData:
        return row.OnUnit > 0 ? std::to_string(row.OnUnit) : std::string{};
    case GridDescription:
        return ShortText(row.Info1);
    case GridNote:
        return ShortText(row.Info2);
    default:
        return {};
    }
}

} // namespace vexa
