// What the viewer's grid shows for a gateway row: the column texts (UTF-8), the pictures of
// the icon columns, the status-bar counters and the loading progress in the caption.
// Plain C++ with no Qt, so that every rule can be checked without a display. Nothing here
// trusts a row: any bytes give some text or picture, never a crash.
#pragma once

#include "common/gate_desc.h"
#include "grid/cells/cell_text.h"
#include "platform/datetime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

// The grid's columns, left to right. Column 0 holds the line number.
enum TGridColumn : int {
    ColumnLine = 0,
    ColumnGate,
    ColumnLink,
    ColumnType,
    ColumnNetwork,
    ColumnLevel,
    ColumnConnect,
    ColumnDisconnect,
    ColumnIdentification,
    ColumnTrafficIn,
    ColumnTrafficOut,
    ColumnPort,
    ColumnClientIP,
    ColumnClientConnected,
    ColumnObjectName,
    ColumnData,
    ColumnDescription,
    ColumnNote,
    ColumnCount
};

enum class TCellKind { Text, Icon };

// Header title of a column (UTF-8); empty for the line-number column and out of range.
std::string_view ColumnTitle(int column);
// Text or picture; out of range counts as text.
TCellKind ColumnKind(int column);
bool IsIconColumn(int column);
// Alignment of the cells of a column (icon columns are centred); headers are always centred.
TCellAlign ColumnAlign(int column);
// Fixed width in pixels of the picture columns; 0 for columns sized by their widest text
// (plus ColumnTextPadding, at least MinColumnWidth).
int ColumnFixedWidth(int column);
inline constexpr int ColumnTextPadding = 10;
inline constexpr int MinColumnWidth = 20;

// Picture numbers of the grid's image list (32 x 25 pixels each).
inline constexpr int IconFirst = 5;
inline constexpr int IconLast = 33;
inline constexpr int IconOffline = 5;
inline constexpr int IconOnline = 6;
inline constexpr int IconNoSignal = 7;
inline constexpr int IconNone = 33; // no known type, no known operator
// 0 in place of a picture: a text cell.
inline constexpr int IconAbsent = 0;

enum class TTypeGroup { Gateways, ComPort, Ethernet, NoType };

// The type picture and group by the type code as the row holds it: a negative (UDP) code is
// not folded, so it shows and counts as no type.
int TypeIcon(std::int32_t ver);
TTypeGroup TypeGroup(std::int32_t ver);

// Operator entries in the order they are tried; None when no entry matches.
enum class TOperator { None = 0, Mts, Beeline, Megafon, Velcom, MtsBel, Life };

// The first entry whose name equals `oper` (code page 1251 bytes as the row holds them)
// when the Latin letters a-z are upper-cased on both sides; Cyrillic letters must match
// exactly. The fifth entry matches the name "МТС Бел".
TOperator OperatorEntry(std::string_view oper);
int OperatorIcon(TOperator entry);

// The signal picture: 7 for no usable signal, 8..12 for one to five bars. For type codes
// 13 and 14 the byte is a signal quality 0..31, for every other code a signed level in dBm.
int SignalIcon(std::int32_t ver, std::uint8_t rssi);

// The text of one cell (UTF-8); empty for icon columns and out of range. `line` is the
// 1-based line number shown in column 0.
std::string CellText(const TGateDesc& row, int column, std::size_t line,
                     std::string_view decimalSeparator);
// The picture of one cell; IconAbsent for text columns.
int CellIcon(const TGateDesc& row, int column);
// All texts of a line at once (exports, search).
std::array<std::string, ColumnCount> RowTexts(const TGateDesc& row, std::size_t line,
                                              std::string_view decimalSeparator);

// The twelve panels of each status bar, left to right.
enum TCounterPanel : int {
    PanelAll = 0,
    PanelBeeline,
    PanelMegafon,
    PanelMts,
    PanelLife,
    PanelMtsBel,
    PanelVelcom,
    PanelNoOperator,
    PanelGateways,
    PanelComPort,
    PanelEthernet,
    PanelNoType,
    PanelCount
};

// Panel widths in pixels, left to right.
inline constexpr std::array<int, PanelCount> PanelWidths = {90,  90,  100, 80,  80,  100,
                                                            100, 130, 100, 100, 100, 100};

// Rows counted by operator and type group: Total for all rows, Online for rows whose `Use`
// is set. Until the first fill (Filled false) the panels show their captions alone.
struct TGateCounters {
    bool Filled = false;
    std::array<std::int64_t, PanelCount> Total{};
    std::array<std::int64_t, PanelCount> Online{};

    void Add(const TGateDesc& row);
    bool operator==(const TGateCounters&) const = default;
};

TGateCounters CountRows(std::span<const TGateDesc> rows);

struct TPanelTexts {
    std::array<std::string, PanelCount> Total;
    std::array<std::string, PanelCount> Online;
};

// The panels' captions: Total's for both bars, but Online in place of the first one's.
struct TPanelCaptions {
    std::array<std::string, PanelCount> Total = {
        "Всего:",  "Билайн:",        "Мегафон:", "МТС:",      "Life:",     "МТС Бел:",
        "Velcom:", "Нет оператора:", "Шлюзы:",   "COM-порт:", "Ethernet:", "Нет типа:"};
    std::string Online = "Online:";
};

// "Всего: 12", "Online: 3", "Билайн: 1", ...; before the first fill "Всего:", "Online:",
// "Билайн:", ... (the captions of a language when given).
TPanelTexts PanelTexts(const TGateCounters& counters,
                       const TPanelCaptions& captions = TPanelCaptions{});

inline constexpr std::string_view ViewerCaption = "Vexa Viewer";

// Percent of the server's list held: held / count x 100 to the nearest integer, halves to
// the even neighbour; 100 when the server has no rows (count 0), 0 before its count is
// known (negative count); never above 100.
int LoadProgress(std::int64_t held, std::int32_t count);
// The built-in caption while loading: "%1" is LoadProgress.
inline constexpr std::string_view LoadedCaptionFormat = "Vexa Viewer - загружено шлюзов: %1%";
// "Vexa Viewer - загружено шлюзов: " + LoadProgress + "%", or a language's format (from
// its file, never used as a printf format).
std::string CaptionText(std::int64_t held, std::int32_t count,
                        std::string_view format = LoadedCaptionFormat);

} // namespace vexa
