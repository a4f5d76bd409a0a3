// The synchronisation pass and its thread. The pass is plain bookkeeping on the tables
// under the caller's TablesLock; the thread only waits between passes and never holds the
// lock while it waits.
#include "server/registration/sync_tab.h"

#include "platform/clock.h"
#include "server/net/find_free_port.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace vexa {

namespace {

// Seconds before the slot's deadline that the last activity of a gateway lies, for types
// above 20 (their deadline is not the working gateway timeout).
constexpr double LongTypeActivitySeconds = 300.0;

class TSyncBusyScope {
  public:
    TSyncBusyScope() { SyncBusy.store(true, std::memory_order_release); }
    ~TSyncBusyScope() { SyncBusy.store(false, std::memory_order_release); }
    TSyncBusyScope(const TSyncBusyScope&) = delete;
    TSyncBusyScope& operator=(const TSyncBusyScope&) = delete;
};

// |ver| without overflow for any stored value (rows come from files).
std::int64_t AbsVer(std::int32_t ver) {
    return std::llabs(static_cast<std::int64_t>(ver));
}

bool FixedPortEthernet(std::int32_t ver) {
    const std::int64_t type = AbsVer(ver);
    return type == 91 || type == 92;
}

// The type code as the list shows it: negative for a UDP gateway. Wraps instead of
// overflowing for a value no gateway sends.
std::int32_t RowVer(const TSocketsIn& slot) {
    if (!slot.UDP) {
        return slot.Ver;
    }
    return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(slot.Ver));
}

// The slot index in the high half, the kind of the last packet in the low half: the grid
// finds the gateway's address through it.
std::uint32_t RowPacketType(int slotIndex, const TSocketsIn& slot) {
    return (static_cast<std::uint32_t>(slotIndex % 65536) << 16) +
           static_cast<std::uint32_t>(slot.PacketType);
}

// Whole days between two times, counted in milliseconds so that exactly 31 days is 31 and
// not 30.999...
std::int64_t WholeDaysBetween(TDateTime a, TDateTime b) {
    const double ms = std::fabs(a - b) * MilliSecondsPerDay;
    if (!std::isfinite(ms) || ms >= 9.0e18) {
        return INT64_MAX / 86400000;
    }
    return std::llround(ms) / 86400000;
}

struct TMinutePosition {
    int Word = 0;
    std::uint64_t Mask = 0;
};

// What a found row and a new row take alike from their slot.
void TakeActivity(TGateDesc& row, TSocketsIn& slot) {
    const double activitySeconds =
        AbsVer(row.Ver) > 20 ? LongTypeActivitySeconds : SyncTimeOut.load();
    row.UseTime = slot.TimeOut - SecondsToDays(activitySeconds);
    // What the grid shows changed: its line is drawn again at the next display tick (and
    // viewers are sent the row), instead of when some other column happens to change.
    if (row.ConnectTime != slot.ConnectTime || slot.TrafficIn != 0 || slot.TrafficOut != 0) {
        row.Change = 1;
    }
    row.ConnectTime = slot.ConnectTime;
    if (slot.SyncFlag) {
        // The gateway replaced an older connection: show that it was away, if briefly.
        row.DisconnectTime = slot.ConnectTime - SecondsToDays(1);
        slot.SyncFlag = false;
        row.Change = 1;
    }
    row.TrafficIn += slot.TrafficIn;
    row.TrafficOut += slot.TrafficOut;
    slot.TrafficIn = 0;
    slot.TrafficOut = 0;
}

void UpdateRow(int r, int slotIndex, TSocketsIn& slot, TMinutePosition minute) {
    TGateDesc& row = RegTable[r];
    MinuteTab[r].Minutes[minute.Word] |= minute.Mask;
    if (row.Use == 0) {
        row.Change = 1;
        NoteRowStates();
    }
    // Fixed-port rows follow their own device state.
    if (!FixedPortEthernet(row.Ver)) {
        row.Use = 1;
        row.Ver = RowVer(slot);
        row.OnWork = 1;
    }
    if (row.OnUnit != slot.Temperature) {
        row.OnUnit = slot.Temperature;
        row.Change = 1;
    }
    if (!slot.Oper.Empty() && !(row.Oper == slot.Oper.View())) {
        row.Oper.Assign(slot.Oper.View());
        row.Change = 1;
    }
    if (row.IMEI.View().find("IP") != std::string_view::npos) {
        row.IMEI.Clear();
        row.Change = 1;
    }
    if (!slot.Info.Empty() && !(row.IMEI == slot.Info.View())) {
        row.IMEI.Assign(slot.Info.View());
        row.Change = 1;
    }
    if (row.RSSI != slot.RSSI) {
        row.RSSI = slot.RSSI;
        row.Change = 1;
    }
    row.PacketType = RowPacketType(slotIndex, slot);
    TakeActivity(row, slot);
}

void AppendRow(int slotIndex, TSocketsIn& slot, TMinutePosition minute, int month,
               const TSettings& settings) {
    const int n = Count() + 1;
    SetCount(n);
    // Rows above Count are kept clear; a damaged file may still have left bytes there.
    SetRowIDD(n, 0);
    RegTable[n] = TGateDesc{};
    MinuteTab[n] = TMinuteRow{};
    MinuteTab[n].IDD = slot.IDD;
    MinuteTab[n].Minutes[minute.Word] |= minute.Mask;

    TGateDesc& row = RegTable[n];
    SetRowIDD(n, slot.IDD);
    row.Row = static_cast<std::uint16_t>(n);
    row.Use = 1;
    row.Ver = RowVer(slot);
    row.Oper.Assign(slot.Oper.View());
    row.IMEI.Assign(slot.Info.View());
    row.RSSI = slot.RSSI;
    row.ConnectTime = slot.ConnectTime;
    // The traffic counters start in this month, as for rows the dialog and the imports
    // make: without the marker the next load zeroes them, and the first disconnect takes
    // this month's traffic for last month's.
    row.Disconnect = month + 12;
    if (settings.AutoPortEnabled) {
        const std::uint32_t port = FindFreePort(LastAutoPort.load());
        if (port > 0) {
            row.PortNum1 = static_cast<std::uint16_t>(port);
            row.PortUse1 = 0;
        }
    }
    // Without this the new row would point the grid at slot 0's address until the next
    // pass.
    row.PacketType = RowPacketType(slotIndex, slot);
    TakeActivity(row, slot);
    row.Change = 1;
    row.OnWork = 1;
    NoteRowStates();
}

void SyncSlot(int slotIndex, TMinutePosition minute, int month, const TSettings& settings) {
    TSocketsIn& slot = SocketsIn[static_cast<std::size_t>(slotIndex)];
    const int r = FirstRowOfIDD(slot.IDD);
    if (r >= 1 && r <= Count()) {
        UpdateRow(r, slotIndex, slot, minute);
    } else if (Count() < MaxRowCount) {
        AppendRow(slotIndex, slot, minute, month, settings);
    }
    TabChanged.store(true, std::memory_order_release);
}

void MarkForDeletion(TDateTime now, int depthDays) {
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        TGateDesc& row = RegTable[r];
        // A row that never disconnected (DisconnectTime 0: a connection the operator has
        // just created, or a gateway never seen) has no age; counting from 1899 would
        // delete it within a minute of its creation.
        if (row.Use == 0 && row.PortNum1 == 0 && row.DisconnectTime > 0 &&
            WholeDaysBetween(now, row.DisconnectTime) > depthDays) {
            row.ID.Assign("D000");
        }
    }
}

// The client columns from the client slots, on every pass: a client's binding, address and
// name reach the grid within a pass, not at the next change of minute. Equivalent to
// comparing every client slot with every row, the highest matching slot winning, in one
// pass over each instead. A row whose shown client columns changed gets Change.
void RefreshClientColumns() {
    std::unordered_map<std::int64_t, int> lastClient;
    for (int c = 0; c < OutSlotCount; ++c) {
        if (SocketsOut[static_cast<std::size_t>(c)].Use) {
            lastClient[SocketsOut[static_cast<std::size_t>(c)].IDD] = c;
        }
    }
    const double clientTimeOut = ClientTimeOut.load();
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        TGateDesc& row = RegTable[r];
        const std::int64_t idd = row.IDD; // packed field: no reference to it
        const auto found = lastClient.find(idd);
        const TSocketsOut* client = found == lastClient.end()
                                        ? nullptr
                                        : &SocketsOut[static_cast<std::size_t>(found->second)];
        if (ShowRowClient(row, client, clientTimeOut)) {
            row.Change = 1;
        }
    }
}

void MarkGoneRows(TDateTime now, int month, TMinutePosition minute) {
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        TGateDesc& row = RegTable[r];
        if (row.Use != 0 && (row.IDD == 0 || row.OnWork == 0)) {
            TabChanged.store(true, std::memory_order_release);
            NoteRowStates();
            row.Use = 0;
            row.PacketType = ResetPacketType;
            row.Change = 1;
            row.DisconnectTime = now;
            row.ClientIP.Clear();
            row.ClientName.Clear();
            row.ClientConnectTime = 0;
            // The month changes only here: the counters of a gateway that stays online
            // keep growing into the next month.
            if (row.Disconnect != month + 12) {
                row.TrafficAllIn = row.TrafficIn;
                row.TrafficIn = 0;
                row.TrafficAllOut = row.TrafficOut;
                row.TrafficOut = 0;
                row.Disconnect = month + 12;
            }
            MinuteTab[r].Minutes[minute.Word] &= ~minute.Mask;
        }
    }
}

// Cleared before the slots are visited rather than after the offline marks: a row not seen
// in this pass is still found gone in this pass, and between passes OnWork tells the truth
// (1 while the gateway is there) instead of reading 0 for every registered gateway.
void ClearOnWork() {
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        if (!FixedPortEthernet(RegTable[r].Ver)) {
            RegTable[r].OnWork = 0;
        }
    }
}

} // namespace

void SyncPass(TSyncState& state, TDateTime now, const TSettings& settings) {
    TSyncBusyScope busy;
    const TCalendar calendar = DecodeDateTime(now);
    const int minuteOfDay = calendar.Hour * 60 + calendar.Minute;
    const TMinutePosition minute{minuteOfDay / 64, std::uint64_t{1} << (minuteOfDay % 64)};

    if (minuteOfDay % 64 != state.LastMinuteBit) {
        state.LastMinuteBit = minuteOfDay % 64;
        if (settings.GateDel_Enabled) {
            MarkForDeletion(now, settings.GateDelDepth);
        }
    }
    RefreshClientColumns();

    ClearOnWork();
    for (int i = 0; i < InSlotCount; ++i) {
        const TSocketsIn& slot = SocketsIn[static_cast<std::size_t>(i)];
        if (!slot.Use || slot.IDD <= 0) {
            continue;
        }
        try {
            SyncSlot(i, minute, calendar.Month, settings);
        } catch (...) {
            // One bad slot must not keep the other gateways out of the list.
        }
    }

    MarkGoneRows(now, calendar.Month, minute);
}

TSyncTab::TSyncTab(int periodMs, TPass pass)
    : TWorkerThread("SyncTab"), PeriodMs(periodMs >= 1 ? periodMs : DefaultPeriodMs),
      SyncStep(std::move(pass)) {}

TSyncTab::~TSyncTab() {
    Stop();
}

void TSyncTab::DefaultPass() {
    const std::shared_ptr<const TSettings> settings = CurrentSettings();
    TTablesGuard guard;
    SyncPass(State, Now(), *settings);
}

void TSyncTab::RunPass() {
    if (SyncStep) {
        SyncStep();
    } else {
        DefaultPass();
    }
}

void TSyncTab::PassDone() {
    TabChanged.store(true, std::memory_order_release);
    PassCount.fetch_add(1, std::memory_order_acq_rel);
}

void TSyncTab::Pass() {
    // The first pass runs at once; every later one waits its period, which only the stop
    // cuts short.
    if (PassesRun() > 1) {
        WaitForWake(PeriodMs);
        if (Terminated()) {
            return;
        }
    }
    RunPass();
    PassDone();
}

// The next pass keeps to the period: it waits before it works.
void TSyncTab::AfterFailedPass() {
    PassDone();
}

// The list must reflect the slots as the services leave them.
void TSyncTab::Finish() {
    RunPass();
    PassDone();
}

} // namespace vexa
