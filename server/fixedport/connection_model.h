// What the connection dialog does to the gateway table, without the dialog: opening it for a
// new connection or for a row, checking the ports the operator typed against every other
// row, and writing the row. The window only shows a TConnectionForm and reports the outcome;
// it must never write a row itself. The functions that read the tables take TablesLock
// themselves: none of them may be called with it held.
#pragma once

#include "common/gate_desc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The connection-type group; None when it was cleared (a registered gateway is edited).
enum class TConnectionType { None, Ethernet, Com };
// The disconnect-timeout group; None when it was cleared.
enum class TDisconnectTimeout { None, NotUsed, Used };
// The field a refusal points at.
enum class TConnectionField { None, ServerPort, Channel1, Channel2 };

// What the dialog holds. The fields keep their last text between openings unless an opening
// sets them, as the window keeps its controls. Texts are UTF-8.
struct TConnectionForm {
    int Index = -1;             // -1 a new connection, else the row 1..Count being edited
    std::int64_t EditedIDD = 0; // the edited row's number when the form was opened
    std::string Caption;
    TConnectionType Type = TConnectionType::Ethernet;
    bool TypeEnabled = true;
    TDisconnectTimeout Timeout = TDisconnectTimeout::NotUsed;
    bool TimeoutEnabled = true;
    bool ServerPortEnabled = true;
    std::string ServerPort = "20000";
    std::string Channel1 = "0";
    std::string Channel2 = "0";
    std::string Description = "Описание"; // the window puts its language's label text here
    std::string Note;

    bool operator==(const TConnectionForm&) const = default;
};

inline constexpr int FirstChannelProposal = 30000;

// The integer value of a digits-only field: nothing when the text is empty or holds anything
// but the digits 0-9. A value too big for an int is FieldOverflow, which no port range
// accepts and no other field equals.
inline constexpr std::int64_t FieldOverflow = std::int64_t{1} << 31;
std::optional<std::int64_t> FieldInteger(std::string_view text);

// The server port a fixed-port row carries in its number: for |Ver| 91..99 (above
// 0x90000000) and 81..89 (above 0x80000000) the hexadecimal digits above the base read as a
// decimal number (0x90020000 -> 20000). Nothing for any other row, and for a number whose
// digits are not decimal (a damaged row then occupies no port).
std::optional<int> ServerPortOfRow(const TGateDesc& row);

// The number of a fixed-port connection of a type on the port in portText: 0x90000000
// (Ethernet) or 0x80000000 (COM) plus the port's decimal digits read as hexadecimal
// (Ethernet "20000" -> 0x90020000, COM "5" -> 0x80000005). Nothing without a type, or when
// the text is not a port number 0..65535.
std::optional<std::int64_t> ConnectionNumber(TConnectionType type, std::string_view portText);

// The first channel port from 30000 up that no row 1..Count uses, as a channel port or as a
// server port, and that is none of the server's own; 0 when every port up to 65535 is taken.
int ProposedChannelPort();

// A new connection: Index -1, caption "Создание подключения", every group and the server
// port field enabled, Ethernet without disconnect timeout, channel #1 proposed. The server
// port, channel #2, description and note keep their text.
void OpenNewConnection(TConnectionForm& form);

// The row shown on grid line gridRow (the first row 1..Count whose Row is gridRow): caption
// "Редактирование подключения #" and its number in 8 hexadecimal digits, its description,
// note and channel ports, the type group cleared and disabled. A fixed-port row (|Ver|
// 81..99) shows its type, its timeout and its server port, editable; a registered gateway
// neither, with the server port field empty. Channel #1 is proposed when the row has none.
// False, with the form untouched, when no row shows that line.
bool OpenConnectionForEdit(TConnectionForm& form, int gridRow);

enum class TConnectionRefusal {
    None,
    ServerPortMissing, // "Необходимо указать порт сервера"
    PortsEqual, // "Серверный и клиентский порты не должны быть одинаковы"
    PortRange,  // "Значение должно быть в пределах 1025..65535"
    ComPortRange, // "Значение должно быть в пределах 1..255"
    PortInUse,    // "Выбранный порт уже используется"
};

// The operator's text of a refusal (UTF-8); empty for None.
std::string_view RefusalText(TConnectionRefusal refusal);

struct TConnectionCheck {
    TConnectionRefusal Refusal = TConnectionRefusal::None;
    TConnectionField Field = TConnectionField::None;

    bool Passed() const { return Refusal == TConnectionRefusal::None; }
    std::string_view Text() const { return RefusalText(Refusal); }
};

// The "OK" checks, first failure wins: a new connection needs a server port number; the
// server port must differ from both channel ports; it must lie in 1025..65535 (Ethernet) or
// 1..255 (COM) and be used by no other row; each channel port given must lie in 1025..65535
// and be used by no other row, and channel #2 must differ from channel #1. "Used by a row"
// means its server port or either of its channel ports; the edited row does not count. The
// server's own ports (ServerOwnPorts of the current settings: gateway, client, through
// channel, TLS, metrics) are used too.
// The server port counts only while a type is chosen (its field is enabled exactly then).
TConnectionCheck CheckConnectionForm(const TConnectionForm& form);

enum class TApplyOutcome {
    Applied,   // the row is written; Row says which
    Refused,   // a check failed (Check says which); nothing written
    TableFull, // a new connection, but the table already holds its most rows; nothing written
    RowGone,   // the edited row is no longer in the table; nothing written
    NoType,    // a new connection with no type chosen; nothing written
};

struct TApplyResult {
    TApplyOutcome Outcome = TApplyOutcome::Refused;
    TConnectionCheck Check;
    int Row = 0;
};

// "OK": checks and writes in one hold of TablesLock, so that no other writer can take a
// port between the two. A new connection appends a cleared row. The edited row is found
// again by its number if the table moved it since the form was opened (form.Index follows).
// A changed number frees the gateway slot that served the old one (its listener and device
// are closed, the fixed-port service listens on the new port); changed channel ports close
// the row's channel listeners. Then description and note (code page 1251, cut to their
// fields), and for a chosen type the number, Ver 81/82/91/92, IMEI "Eth: "/"COM: " and the
// port, and Row. The row is marked changed and TabChanged set.
TApplyResult ApplyConnectionForm(TConnectionForm& form);

// A grid line the operator chose to delete, with the number it showed.
struct TShownRow {
    int GridRow = 0; // 1-based line
    std::int64_t IDD = 0;
};

// "Удалить подключение из списка" for the chosen lines, in one hold of TablesLock. Lines
// are removed from the bottom up, so that each removal finds the row its line showed (a
// removal moves every line below it up one place). A line whose row no longer carries the
// number the grid showed (the table changed since the grid was drawn) is left alone: the
// operator deletes what was seen, never a row that moved onto that line. Returns how many
// rows were removed.
int RemoveShownRows(std::vector<TShownRow> rows);

} // namespace vexa
