// Resetting and removing gateway rows, with the minute maps that move with them. Runs
// under the caller's TablesLock; it keeps the number index right and never leaves a
// channel-port listener open without a row that owns it.
#include "platform/clock.h"
#include "platform/run_checks.h"
#include "platform/socket.h"
#include "server/tables/shared_flags.h"
#include "server/tables/table_closer.h"
#include "server/tables/tables.h"

namespace vexa {
namespace {

// Clears the number through SetRowIDD before the row is overwritten, as every reset here does,
// then blanks the row and its minute map.
void ClearRowAndMinutes(int row) {
    SetRowIDD(row, 0);
    RegTable[row] = TGateDesc{};
    MinuteTab[row] = TMinuteRow{};
}

} // namespace

// Closes a row's two channel-port listeners and zeroes their fields and use flags; an index
// outside 0..RowTotal-1 is ignored.
void InitMultiSocket(int num) {
    if (num < 0 || num >= RowTotal) {
        return;
    }
    TGateDesc& row = RegTable[num];
    const int first = row.PortSocket;
    const int second = row.PortSocket2;
    if (IsSocket(first)) {
        CloseTableSocket(first);
    }
    // Both fields can hold one descriptor; this check hands it to the closer only once.
    if (IsSocket(second) && second != first) {
        CloseTableSocket(second);
    }
    row.PortSocket = 0;
    row.PortSocket2 = 0;
    row.PortUse1 = 0;
    row.PortUse2 = 0;
    row.Change = 1;
    // Port threads rescan rows only when the epoch moves, so a closed listener must bump it.
    NoteRowStates();
}

// Appends a row at Count+1 and returns its index: with Count 7, row 8 is cleared, reset with the
// current month marker and returned.
int AppendClearedRow() {
    const int row = Count() + 1;
    SetCount(row);
    ClearRowAndMinutes(row);
    InitRegTable(row);
    return row;
}

// Keeps the minute map only when it already belongs to idd; any other number starts an empty map
// that carries idd.
void RenumberRow(int row, std::int64_t idd) {
    if (row < 0 || row >= RowTotal) {
        return;
    }
    SetRowIDD(row, idd);
    if (MinuteTab[row].IDD != idd) {
        MinuteTab[row] = TMinuteRow{};
        MinuteTab[row].IDD = idd;
    }
}

// Resets the row's number, identity, times, counters and client fields, but keeps its port numbers
// and Info texts, then closes its listeners.
void InitRegTable(int num) {
    if (num < 0 || num >= RowTotal) {
        return;
    }
    SetRowIDD(num, 0);
    TGateDesc& row = RegTable[num];
    row.Use = 0;
    row.Ver = 0;
    row.RSSI = 0;
    row.ClientConnectTime = 0;
    row.ClientUseTime = 0;
    row.ConnectTime = 0;
    row.UseTime = 0;
    row.DisconnectTime = 0;
    row.GActive = 0;
    row.CActive = 0;
    row.TrafficIn = 0;
    row.TrafficAllIn = 0;
    row.TrafficOut = 0;
    row.TrafficAllOut = 0;
    row.OnUnit = 0;
    row.OnWork = 0;
    row.Row = 0;
    row.Oper.Clear();
    row.IMEI.Clear();
    row.ID.Clear();
    row.ClientIP.Clear();
    row.ClientName.Clear();
    row.PacketType = ResetPacketType;
    // Month marker: the traffic counters belong to this month (13..24).
    row.Disconnect = DecodeDateTime(Now()).Month + 12;
    InitMultiSocket(num);
    row.Change = 1;
}

// Looks for the row whose Row equals gridRow among 1..Count. A gridRow below 1 or no match returns
// false and sets TabChanged again, because it was cleared on entry.
bool RemoveRow(int gridRow) {
    TabChanged = false;
    const int oldCount = Count();
    int r = -1;
    for (int i = 1; i <= oldCount && gridRow >= 1; ++i) {
        if (RegTable[i].Row == gridRow) {
            r = i;
            break;
        }
    }
    if (r < 0) {
        TabChanged = true;
        return false;
    }

    const std::int64_t idd = RegTable[r].IDD;
    int gate = -1;
    // A row without a number (0) is matched to no gateway slot.
    for (int i = 0; i < InSlotTotal && idd != 0; ++i) {
        if (SocketsIn[i].IDD == idd) {
            gate = i;
            break;
        }
    }
    if (gate >= 0) {
        TSocketsIn& slot = SocketsIn[gate];
        if (IsSocket(slot.ListenSocket)) {
            CloseTableSocket(slot.ListenSocket);
            // Forget it everywhere so that InitInSocket does not hand it over again.
            if (slot.Sockets == slot.ListenSocket) {
                // Sockets equal to the listener marks a fixed-port slot; zeroing it keeps
                // InitInSocket from closing the same descriptor a second time.
                SetInSocket(gate, 0);
            }
            slot.ListenSocket = 0;
        }
    }
    // Also without a live gateway: a removed row's channel-port listeners would otherwise
    // stay open with no row left to close them.
    InitMultiSocket(r);
    if (gate >= 0) {
        InitInSocket(gate);
    }

    SetRowIDD(r, 0);
    // Shifts the later rows down by one. Each number is cleared on its old index and set on its
    // new one through SetRowIDD, instead of travelling inside the copied row.
    for (int j = r + 1; j <= oldCount; ++j) {
        const std::int64_t moved = RegTable[j].IDD;
        SetRowIDD(j, 0);
        RegTable[j - 1] = RegTable[j];
        MinuteTab[j - 1] = MinuteTab[j];
        SetRowIDD(j - 1, moved);
    }
    // Lines after the removed one close the gap: with gridRow 5, Row 7 becomes 6 and is marked
    // changed.
    for (int i = 1; i <= oldCount; ++i) {
        if (RegTable[i].Row > gridRow) {
            --RegTable[i].Row;
            RegTable[i].Change = 1;
        }
    }
    const int newCount = oldCount - 1;
    SetCount(newCount);
    // Clears every row from the new count up to LastRow, including the copy left behind at the old
    // last index.
    for (int i = newCount + 1; i <= LastRow; ++i) {
        ClearRowAndMinutes(i);
    }
    VEXA_CHECKED_BUG_ON(!IndexesConsistent());
    TabChanged = true;
    return true;
}

// Copies a client's address, name and connect time into the row, or blanks them for a null client;
// ClientUseTime is the client's deadline minus the timeout. Returns whether the address, name or
// connect time differ from what was shown; the use time does not count.
bool ShowRowClient(TGateDesc& row, const TSocketsOut* client, double clientTimeOutSeconds) {
    const std::string_view address = client ? client->ClientIP.View() : std::string_view();
    const std::string_view name = client ? client->ClientName.View() : std::string_view();
    const TDateTime connected = client ? client->ConnectTime : 0;
    const TDateTime used = client ? client->TimeOut - SecondsToDays(clientTimeOutSeconds) : 0;
    // Copies, not references: the row is packed.
    const TDateTime shownConnected = row.ClientConnectTime;
    const auto shownAddress = row.ClientIP;
    const auto shownName = row.ClientName;
    row.ClientIP.Assign(address);
    row.ClientName.Assign(name);
    row.ClientConnectTime = connected;
    row.ClientUseTime = used;
    return shownAddress.View() != row.ClientIP.View() ||
           shownName.View() != row.ClientName.View() || shownConnected != connected;
}

} // namespace vexa
