// What the server's gateway grid shows for a row: its 22 columns, their default headers and
// widths, the cell texts and the names of the pictures ("Images/NAME.png" in the server's
// folder), and the hidden order of the picture columns. Plain C++ with no Qt: the window
// draws from it and the core sorts by it. Rows are taken as they are; no bytes crash it.
#pragma once

#include "common/gate_desc.h"
#include "grid/cells/cell_text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

enum TServerGridColumn : int {
    GridRow = 0,        // the row's Row (its line)
    GridIndex,          // its index in RegTable (hidden)
    GridGate,           // IDD in hexadecimal
    GridLink,           // connected picture
    GridType,           // |Ver| with its picture
    GridNetwork,        // operator logo
    GridLevel,          // signal picture
    GridConnect,        // ConnectTime
    GridDisconnect,     // DisconnectTime, or the number of a "D" mark
    GridIdentification, // IMEI
    GridGateIP,         // the gateway slot's address
    GridTrafficIn,      // kB
    GridDirection,      // hidden, never filled
    GridSpare,          // hidden, never filled
    GridTrafficOut,     // kB
    GridPort,           // channel ports and their bullet
    GridClientIP,
    GridClientConnected,
    GridClientName,
    GridData,        // OnUnit
    GridDescription, // Info1
    GridNote,        // Info2
    GridColumnCount
};

// Default header (UTF-8); the language file's "S<column>" replaces it. Empty out of range.
std::string_view GridColumnTitle(int column);
// Width in pixels at start-up; column 0 is the fixed 60-pixel column.
int GridColumnWidth(int column);
// Columns 1, 12 and 13 are never shown.
bool GridColumnHidden(int column);
TCellAlign GridColumnAlign(int column);

// Column 3: "power_on" (or "power_on_udp" for a negative Ver) while Use is set, else
// "power_off"; the hidden order is 1 for connected, 2 for not.
std::string_view LinkPicture(const TGateDesc& row);
int LinkOrder(const TGateDesc& row);

// Column 4: |Ver| as text (no overflow for any stored value) and its picture, empty for
// types without one.
std::string TypeText(std::int32_t ver);
std::string_view TypePicture(std::int32_t ver);

// Column 5: 1..8 for the first operator entry whose name equals `oper` (code page 1251
// bytes, ASCII letters compared upper-cased), 0 for none; "МТС" is always 1, never 5.
int GridOperatorNumber(std::string_view oper);
// "mts", "bee", ...; empty for 0 and out of range.
std::string_view GridOperatorPicture(int number);

// Column 6: 0..5 from RSSI; types 13 and 14 read it as a quality 0..255, every other type
// as a signed level in dBm. -1 for RSSI 0, which leaves the picture as it was.
int SignalLevel(std::int32_t ver, std::uint8_t rssi);
std::string SignalPicture(int level);

// Column 8: up to 4 characters after the "D" of an ID beginning with "D", else the
// disconnect time.
std::string DisconnectText(const TGateDesc& row);
bool HasDeletionMark(const TGateDesc& row);

// Columns 11 and 14: the session's bytes while connected, the totals otherwise.
std::uint32_t TrafficInBytes(const TGateDesc& row);
std::uint32_t TrafficOutBytes(const TGateDesc& row);

// Column 10: the gateway slot whose address the row shows, from the high 16 bits of
// PacketType; -1 when they are 0xFFFF (no packet since the row was reset).
int GateSlotOfRow(const TGateDesc& row);
// An IPv4 address (network byte order) in dotted form.
std::string Ipv4Text(std::uint32_t networkOrder);

// Column 15: "P1 :1", a line break, "P2: 2" for the ports that are set.
std::string PortText(const TGateDesc& row);
// Both ports set: the text takes two lines and a smaller font.
bool PortTwoLines(const TGateDesc& row);
enum class TPortBullet { None, Red, Green, Yellow, Failed };
// The listeners' state: red while a set port is closed and none is open, green while every
// set port listens, yellow when one listens and the other does not. Failed, whatever the
// ports say, while a channel port or the row's server port is wanted but cannot be opened
// (listenerFailed, which the core knows and the row does not).
TPortBullet PortBullet(const TGateDesc& row, bool listenerFailed = false);
std::string_view PortBulletPicture(TPortBullet bullet);

// The text of a text cell (UTF-8); empty for columns 3, 5, 6, 10, 12 and 13 (pictures, the
// address the caller knows) and out of range. `line` and `index` are columns 0 and 1.
std::string GridCellText(const TGateDesc& row, int column, int line, int index,
                         std::string_view decimalSeparator, std::string_view groupSeparator);

} // namespace vexa
