// The connection dialog's checks and row writing. Everything that looks at other rows runs
// under one hold of TablesLock together with the write it guards, and nothing here waits:
// descriptors are handed to the tables' non-blocking closer.
#include "server/fixedport/connection_model.h"

#include "common/gateway_number.h"
#include "platform/codepage.h"
#include "server/core/settings.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>

namespace vexa {
namespace {

constexpr int FirstPort = 1025;
constexpr int LastPort = 65535;
constexpr int LastComPort = 255;
constexpr int PortCount = LastPort + 1;

constexpr std::int32_t EthernetVerBase = 90;
constexpr std::int32_t ComVerBase = 80;

// |Ver| without std::abs, which is undefined for INT32_MIN from a damaged file.
std::int64_t AbsVer(std::int32_t ver) {
    return std::llabs(static_cast<std::int64_t>(ver));
}

bool InRange(std::int64_t value, std::int64_t first, std::int64_t last) {
    return value >= first && value <= last;
}

// Two field values name the same port; an overflowing field names none.
bool SamePort(std::int64_t a, std::int64_t b) {
    return a == b && a != FieldOverflow;
}

// Caller holds TablesLock. Row `except` (0 for none) is the one being edited.
bool PortUsedByOtherRow(std::int64_t port, int except) {
    // The server's own listeners count as users: a row's listener on one of their ports
    // could never open, or would take the port from the server once it moved away.
    const std::vector<int> own = ServerOwnPorts(*CurrentSettings());
    if (std::find(own.begin(), own.end(), port) != own.end()) {
        return true;
    }
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        if (r == except) {
            continue;
        }
        const TGateDesc& row = RegTable[r];
        const auto serverPort = ServerPortOfRow(row);
        if ((serverPort && *serverPort == port) || row.PortNum1 == port || row.PortNum2 == port) {
            return true;
        }
    }
    return false;
}

// Caller holds TablesLock.
int ProposedChannelPortLocked() {
    // One bit per port: a pass over the rows instead of a pass per candidate.
    std::bitset<PortCount> used;
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        const TGateDesc& row = RegTable[r];
        used.set(row.PortNum1);
        used.set(row.PortNum2);
        const auto serverPort = ServerPortOfRow(row);
        if (serverPort && InRange(*serverPort, 0, LastPort)) {
            used.set(static_cast<std::size_t>(*serverPort));
        }
    }
    for (const int port : ServerOwnPorts(*CurrentSettings())) {
        used.set(static_cast<std::size_t>(port));
    }
    for (int port = FirstChannelProposal; port <= LastPort; ++port) {
        if (!used.test(static_cast<std::size_t>(port))) {
            return port;
        }
    }
    return 0;
}

// Caller holds TablesLock. Channel #1 is proposed when it holds no port yet.
void ProposeChannel1Locked(TConnectionForm& form) {
    const auto channel1 = FieldInteger(form.Channel1);
    if (!channel1 || *channel1 == 0) {
        form.Channel1 = std::to_string(ProposedChannelPortLocked());
    }
}

// Caller holds TablesLock. The row the form edits: its Index while that row still carries
// the number it was opened with, else the first row with that number (rows move up when
// others are removed); -1 when the row is gone.
int EditedRowLocked(const TConnectionForm& form) {
    const int count = Count();
    if (InRange(form.Index, 1, count) && RegTable[form.Index].IDD == form.EditedIDD) {
        return form.Index;
    }
    const int row = FirstRowOfIDD(form.EditedIDD);
    return InRange(row, 1, count) ? row : -1;
}

TConnectionCheck Refuse(TConnectionRefusal refusal, TConnectionField field) {
    return TConnectionCheck{refusal, field};
}

// Caller holds TablesLock. editedRow is 0 for a new connection.
TConnectionCheck CheckLocked(const TConnectionForm& form, int editedRow) {
    const bool isNew = editedRow == 0;
    const auto serverField = FieldInteger(form.ServerPort);
    const std::int64_t c1 = FieldInteger(form.Channel1).value_or(0);
    const std::int64_t c2 = FieldInteger(form.Channel2).value_or(0);

    if (isNew && !serverField) {
        return Refuse(TConnectionRefusal::ServerPortMissing, TConnectionField::ServerPort);
    }
    // Without a type the server port field is disabled and empty: the row has none.
    if (form.Type != TConnectionType::None) {
        const std::int64_t s = serverField.value_or(0);
        if (SamePort(s, c1) || SamePort(s, c2)) {
            return Refuse(TConnectionRefusal::PortsEqual, TConnectionField::ServerPort);
        }
        // Port 0 is refused too: a row made from it would listen on a port the system picks.
        if (form.Type == TConnectionType::Ethernet && !InRange(s, FirstPort, LastPort)) {
            return Refuse(TConnectionRefusal::PortRange, TConnectionField::ServerPort);
        }
        if (form.Type == TConnectionType::Com && !InRange(s, 1, LastComPort)) {
            return Refuse(TConnectionRefusal::ComPortRange, TConnectionField::ServerPort);
        }
        if (PortUsedByOtherRow(s, editedRow)) {
            return Refuse(TConnectionRefusal::PortInUse, TConnectionField::ServerPort);
        }
    }
    if (c1 > 0) {
        if (!InRange(c1, FirstPort, LastPort)) {
            return Refuse(TConnectionRefusal::PortRange, TConnectionField::Channel1);
        }
        if (PortUsedByOtherRow(c1, editedRow)) {
            return Refuse(TConnectionRefusal::PortInUse, TConnectionField::Channel1);
        }
    }
    if (c2 > 0) {
        if (!InRange(c2, FirstPort, LastPort)) {
            return Refuse(TConnectionRefusal::PortRange, TConnectionField::Channel2);
        }
        // One port cannot listen for both channels of a row either.
        if (SamePort(c2, c1) || PortUsedByOtherRow(c2, editedRow)) {
            return Refuse(TConnectionRefusal::PortInUse, TConnectionField::Channel2);
        }
    }
    return {};
}

// Caller holds TablesLock. The slot serving a fixed-port row's old number: its listener and
// its device are closed, so that the fixed-port service listens on the new port.
void FreeSlotOfNumberLocked(std::int64_t idd) {
    for (int slot = 0; slot < InSlotTotal; ++slot) {
        if (SocketsIn[slot].IDD == idd) {
            InitInSocket(slot);
            return;
        }
    }
}

} // namespace

std::optional<std::int64_t> FieldInteger(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Saturates before it could overflow: every value past an int is out of range alike.
        if (value < FieldOverflow) {
            value = value * 10 + (c - '0');
        }
    }
    return value < FieldOverflow ? value : FieldOverflow;
}

std::optional<int> ServerPortOfRow(const TGateDesc& row) {
    return FixedRowPort(row.Ver, row.IDD);
}

std::optional<std::int64_t> ConnectionNumber(TConnectionType type, std::string_view portText) {
    const auto port = FieldInteger(portText);
    if (type == TConnectionType::None || !port || *port > LastPort) {
        return std::nullopt;
    }
    const TFixedPortKind kind =
        type == TConnectionType::Ethernet ? TFixedPortKind::Ethernet : TFixedPortKind::Com;
    return static_cast<std::int64_t>(FixedPortIdd(kind, static_cast<std::uint16_t>(*port)));
}

int ProposedChannelPort() {
    TTablesGuard guard;
    return ProposedChannelPortLocked();
}

void OpenNewConnection(TConnectionForm& form) {
    form.Index = -1;
    form.EditedIDD = 0;
    form.Caption = "Создание подключения";
    form.TypeEnabled = true;
    form.TimeoutEnabled = true;
    form.ServerPortEnabled = true;
    form.Type = TConnectionType::Ethernet;
    form.Timeout = TDisconnectTimeout::NotUsed;
    form.Channel1 = "0";
    TTablesGuard guard;
    ProposeChannel1Locked(form);
}

bool OpenConnectionForEdit(TConnectionForm& form, int gridRow) {
    TGateDesc row{};
    int index = -1;
    std::string proposal;
    {
        TTablesGuard guard;
        const int count = Count();
        for (int r = 1; r <= count; ++r) {
            if (RegTable[r].Row == gridRow) {
                index = r;
                break;
            }
        }
        if (index < 0) {
            return false;
        }
        row = RegTable[index];
        if (row.PortNum1 == 0) {
            proposal = std::to_string(ProposedChannelPortLocked());
        }
    }

    const std::int64_t idd = row.IDD;
    form.Index = index;
    form.EditedIDD = idd;
    form.Caption = "Редактирование подключения #" + IddText(static_cast<std::uint64_t>(idd));
    form.Description = Cp1251ToUtf8(row.Info1.View());
    form.Note = Cp1251ToUtf8(row.Info2.View());
    form.Channel1 = proposal.empty() ? std::to_string(row.PortNum1) : proposal;
    form.Channel2 = std::to_string(row.PortNum2);
    form.Type = TConnectionType::None;
    form.TypeEnabled = false;

    const std::int64_t ver = AbsVer(row.Ver);
    if (InRange(ver, 81, 99)) {
        form.Type = InRange(ver, 91, 99) ? TConnectionType::Ethernet : TConnectionType::Com;
        form.Timeout =
            ver == 82 || ver == 92 ? TDisconnectTimeout::Used : TDisconnectTimeout::NotUsed;
        form.TimeoutEnabled = true;
        form.ServerPortEnabled = true;
        const auto serverPort = ServerPortOfRow(row);
        form.ServerPort = serverPort ? std::to_string(*serverPort) : std::string();
    } else {
        form.Timeout = TDisconnectTimeout::None;
        form.TimeoutEnabled = false;
        form.ServerPortEnabled = false;
        form.ServerPort.clear();
    }
    return true;
}

std::string_view RefusalText(TConnectionRefusal refusal) {
    switch (refusal) {
    case TConnectionRefusal::None:
        return {};
    case TConnectionRefusal::ServerPortMissing:
        return "Необходимо указать порт сервера";
    case TConnectionRefusal::PortsEqual:
        return "Серверный и клиентский порты не должны быть одинаковы";
    case TConnectionRefusal::PortRange:
        return "Значение должно быть в пределах 1025..65535";
    case TConnectionRefusal::ComPortRange:
        return "Значение должно быть в пределах 1..255";
    case TConnectionRefusal::PortInUse:
        return "Выбранный порт уже используется";
    }
    return {};
}

TConnectionCheck CheckConnectionForm(const TConnectionForm& form) {
    TTablesGuard guard;
    if (form.Index < 0) {
        return CheckLocked(form, 0);
    }
    // A row that is gone has no ports of its own left to exclude.
    return CheckLocked(form, std::max(EditedRowLocked(form), 0));
}

TApplyResult ApplyConnectionForm(TConnectionForm& form) {
    TApplyResult result;
    const bool isNew = form.Index < 0;
    if (isNew && form.Type == TConnectionType::None) {
        result.Outcome = TApplyOutcome::NoType;
        return result;
    }
    // Everything that allocates is done before the lock, so that a failure cannot leave a
    // row half written.
    const std::string description = Utf8ToCp1251(form.Description);
    const std::string note = Utf8ToCp1251(form.Note);
    const auto number = ConnectionNumber(form.Type, form.ServerPort);
    const std::string imei = (form.Type == TConnectionType::Com ? "COM: " : "Eth: ") +
                             std::to_string(FieldInteger(form.ServerPort).value_or(0));
    const auto channel1 = static_cast<std::uint16_t>(FieldInteger(form.Channel1).value_or(0));
    const auto channel2 = static_cast<std::uint16_t>(FieldInteger(form.Channel2).value_or(0));

    TTablesGuard guard;
    int row = 0;
    if (!isNew) {
        row = EditedRowLocked(form);
        if (row < 0) {
            result.Outcome = TApplyOutcome::RowGone;
            return result;
        }
    }
    result.Check = CheckLocked(form, row);
    if (!result.Check.Passed()) {
        result.Outcome = TApplyOutcome::Refused;
        return result;
    }
    if (isNew) {
        // Rows are appended only below MaxRowCount, so Count() always reaches every row.
        if (Count() >= MaxRowCount) {
            result.Outcome = TApplyOutcome::TableFull;
            return result;
        }
        row = AppendClearedRow();
    }
    form.Index = row;
    TGateDesc& desc = RegTable[row];

    // A passed check with a type chosen means a server port in range, hence a number.
    const bool typed = form.Type != TConnectionType::None && number.has_value();
    if (typed) {
        const std::int64_t old = desc.IDD;
        if (InRange(AbsVer(desc.Ver), 81, 99) && old > 0 && old != *number) {
            FreeSlotOfNumberLocked(old);
        }
    }
    if (desc.PortNum1 != channel1 || desc.PortNum2 != channel2) {
        InitMultiSocket(row);
        desc.PortNum1 = channel1;
        desc.PortNum2 = channel2;
    }
    desc.Info1.Assign(description);
    desc.Info2.Assign(note);
    if (typed) {
        RenumberRow(row, *number);
        const std::int32_t base = form.Type == TConnectionType::Com ? ComVerBase : EthernetVerBase;
        desc.Ver = base + (form.Timeout == TDisconnectTimeout::Used ? 2 : 1);
        desc.IMEI.Assign(imei);
        desc.Row = static_cast<std::uint16_t>(row);
    }
    desc.Change = 1;
    form.EditedIDD = desc.IDD;
    TabChanged.store(true);
    NoteRowStates();

    result.Outcome = TApplyOutcome::Applied;
    result.Row = row;
    return result;
}

int RemoveShownRows(std::vector<TShownRow> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const TShownRow& a, const TShownRow& b) { return a.GridRow > b.GridRow; });
    TTablesGuard guard;
    int removed = 0;
    int previous = 0;
    for (const TShownRow& shown : rows) {
        if (shown.GridRow < 1 || shown.GridRow == previous) {
            continue;
        }
        previous = shown.GridRow;
        const int count = Count();
        int r = 0;
        for (int i = 1; i <= count; ++i) {
            if (RegTable[i].Row == shown.GridRow) {
                r = i;
                break;
            }
        }
        if (r == 0 || RegTable[r].IDD != shown.IDD) {
            continue;
        }
        if (RemoveRow(shown.GridRow)) {
            ++removed;
        }
    }
    return removed;
}

} // namespace vexa
